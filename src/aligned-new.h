// Objects whose members are laid out on cache lines of their own
// (alignas(64)) must start on a cache line too. Before C++17, operator new
// only promises the alignment of the largest scalar (16 bytes here), so
// such objects are made here: malloc'd with room to spare, moved up to
// their alignment, and the block's own address kept just below them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// `bytes` on `alignment` (a power of two, at least a pointer's), or null
// when memory is short: malloc'd with room for the move and for the
// block's own address, kept just below the result.
inline void* aligned_block(std::size_t bytes, std::size_t alignment) {
  void* block = std::malloc(bytes + alignment + sizeof(void*));
  if (block == nullptr) return nullptr;
  const std::uintptr_t after_header =
      reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  const std::uintptr_t start =
      (after_header + alignment - 1) & ~std::uintptr_t{alignment - 1};
  reinterpret_cast<void**>(start)[-1] = block;
  return reinterpret_cast<void*>(start);
}

// Frees what aligned_block() returned; null is allowed.
inline void free_aligned_block(void* aligned) {
  if (aligned != nullptr) std::free(reinterpret_cast<void**>(aligned)[-1]);
}

// A new T on its alignment (at least a pointer's), or null when memory is
// short. T's constructor must not throw.
template <typename T>
T* new_aligned() {
  constexpr std::size_t alignment =
      alignof(T) > sizeof(void*) ? alignof(T) : sizeof(void*);
  void* start = aligned_block(sizeof(T), alignment);
  return start == nullptr ? nullptr : new (start) T;
}

// Destroys and frees what new_aligned() made; null is allowed.
template <typename T>
void delete_aligned(T* object) {
  if (object == nullptr) return;
  object->~T();
  free_aligned_block(object);
}

// An array of `count` trivially constructible T on `alignment` bytes, and
// its release.
template <typename T>
T* new_aligned_array(std::size_t count, std::size_t alignment) {
  return static_cast<T*>(aligned_block(count * sizeof(T), alignment));
}

template <typename T>
void delete_aligned_array(T* array) {
  free_aligned_block(array);
}

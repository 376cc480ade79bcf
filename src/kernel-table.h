// What the fast feed's drivers (parallel-feed.cpp) need from one
// instruction set's kernels (block-kernels.h), as a table of plain function
// pointers so that the choice of instruction set is made once, at run time.
// R-free.
#pragma once

#include <cstddef>
#include <cstdint>

// The polynomial part is summed over groups of this many positions; within
// a group every 16-bit partial sum stays exact in 32 bits.
constexpr std::size_t poly_group = 512;

struct poly_tables {
  // P^(poly_group - i) for position i of a group, split into four signed
  // 16-bit pieces (piece p weighs 2^(16 p)); a group of r < poly_group
  // positions uses the last r entries.
  alignas(32) std::int16_t pieces[2][4][poly_group];
  // The same powers whole: powers[lane][poly_group - r] is P^r.
  std::uint64_t powers[2][poly_group + 1];
};

struct block_kernels {
  const char* name;
  std::size_t width;  // stripes per block: 64-bit words per vector
  void (*to_planes)(const unsigned char* bytes, std::size_t nv, std::uint64_t* planes);
  // Step k of both lanes' low-byte planes (block-kernels.h).
  void (*planes)(int k, const std::uint64_t* byte_planes, std::uint64_t* const low_planes[2],
                 std::uint64_t* const product_planes[2], std::size_t nv,
                 const unsigned prev_mask[2], unsigned parity[2]);
  void (*polynomial)(const unsigned char* bytes, const std::uint64_t* low1,
                     const std::uint64_t* low2, std::size_t nv, const poly_tables& tables,
                     std::uint64_t sums[2]);
};

// Each kernel file fills one table; the x86 ones exist only on x86.
block_kernels portable_kernels();
#if defined(__x86_64__) || defined(_M_X64)
#define DRAVELKIN_X86_KERNELS 1
block_kernels sse2_kernels();
block_kernels avx2_kernels();
bool cpu_has_avx2();
#else
#define DRAVELKIN_X86_KERNELS 0
#endif

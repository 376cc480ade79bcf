// The digest engine: a two-lane byte hash and the walks that feed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <cpp4r/raws.hpp>

#include <Rconfig.h>

// Arrays of integers enter the digest straight from memory, so their bytes
// must already be least significant first; a big-endian build would compute
// other digests than every stored one.
#ifdef WORDS_BIGENDIAN
#error "dravelkin digests are defined for little-endian platforms only"
#endif

// Lane 1 is FNV-1a 64; lane 2 runs the same step with 2^64 / phi as its
// start and another odd 64-bit constant as its multiplier. The lanes never
// mix: each is a function of the whole byte stream on its own.
struct hash_state {
  std::uint64_t h1;
  std::uint64_t h2;
};

constexpr hash_state hash_start = {0xcbf29ce484222325ULL, 0x9e3779b97f4a7c15ULL};
constexpr std::uint64_t lane1_multiplier = 0x100000001b3ULL;
constexpr std::uint64_t lane2_multiplier = 0xc2b2ae3d27d4eb4fULL;

// The steps below sit on the digest's hot paths, where a call per value
// would cost more than the value's bytes; GCC's size heuristics otherwise
// keep the multi-byte steps out of line.
#if defined(__GNUC__)
#define DRAVELKIN_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define DRAVELKIN_ALWAYS_INLINE inline
#endif

// Both lanes see every byte zero-extended, so 0xFF mixes in as 255.
DRAVELKIN_ALWAYS_INLINE void feed_byte(hash_state& state, unsigned char b) {
  state.h1 = (state.h1 ^ b) * lane1_multiplier;
  state.h2 = (state.h2 ^ b) * lane2_multiplier;
}

// The lanes live in registers for the whole run: the bytes may alias
// `state` as far as the compiler knows, which would otherwise force a store
// and a load around every multiply.
inline void feed_bytes(hash_state& state, const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint64_t h1 = state.h1;
  std::uint64_t h2 = state.h2;
  for (std::size_t i = 0; i < n; ++i) {
    h1 = (h1 ^ p[i]) * lane1_multiplier;
    h2 = (h2 ^ p[i]) * lane2_multiplier;
  }
  state.h1 = h1;
  state.h2 = h2;
}

// Writes h1 then h2 as 32 lowercase hexadecimal digits and a final NUL.
void format_digest(const hash_state& state, char (&text)[33]);

// Structural digest of an R value: a new character vector of length one.
// Raises an R error for values of a type that cannot be digested.
SEXP hash(SEXP x);

// Digest of the bytes of a raw vector alone.
std::string hash_raw(cpp4r::r_vector<unsigned char> bytes);

// The digest format at the level of bytes: the two lanes, their one-byte
// step, how multi-byte values enter, the fixed patterns of special doubles
// and the digest text. Nothing here includes R, so that the same steps can be
// compiled for other architectures and checked against this one
// (tools/cross-check.sh); the walk over R values lives in hash.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The steps sit on the digest's hot paths, where a call per value would
// cost more than the value's bytes: DRAVELKIN_ALWAYS_INLINE keeps GCC's size
// heuristics from putting the multi-byte steps out of line.
#include "compiler-hints.h"

// Integer and logical elements can enter straight from memory only where
// memory already holds them least significant byte first. R's Rconfig.h
// defines WORDS_BIGENDIAN on big-endian builds; GCC and clang say the same
// without R, which the cross-check's driver relies on.
#if defined(WORDS_BIGENDIAN) ||                                  \
    (defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
     __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
#define DRAVELKIN_BIG_ENDIAN 1
#else
#define DRAVELKIN_BIG_ENDIAN 0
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

// Both lanes see every byte zero-extended, so 0xFF mixes in as 255.
DRAVELKIN_ALWAYS_INLINE void feed_byte(hash_state& state, unsigned char b) {
  state.h1 = (state.h1 ^ b) * lane1_multiplier;
  state.h2 = (state.h2 ^ b) * lane2_multiplier;
}

// The definition of the digest of a byte run, one byte after the other.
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

// Multi-byte values enter least significant byte first whatever the host's
// byte order, so these shift instead of copying memory. Written out byte by
// byte so that every shift is a constant.
DRAVELKIN_ALWAYS_INLINE void feed_u32(hash_state& state, std::uint32_t value) {
  feed_byte(state, static_cast<unsigned char>(value));
  feed_byte(state, static_cast<unsigned char>(value >> 8));
  feed_byte(state, static_cast<unsigned char>(value >> 16));
  feed_byte(state, static_cast<unsigned char>(value >> 24));
}

DRAVELKIN_ALWAYS_INLINE void feed_u64(hash_state& state, std::uint64_t value) {
  feed_u32(state, static_cast<std::uint32_t>(value));
  feed_u32(state, static_cast<std::uint32_t>(value >> 32));
}

// A run of `count` 32-bit elements in memory (R's integer and logical data),
// each least significant byte first. On a little-endian host that is the
// memory itself; on a big-endian one each element goes through the same
// shifts as a length does.
inline void feed_u32_run(hash_state& state, const void* data, std::size_t count) {
#if DRAVELKIN_BIG_ENDIAN
  const unsigned char* p = static_cast<const unsigned char*>(data);
  hash_state lanes = state;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t element;
    std::memcpy(&element, p + 4 * i, sizeof element);
    feed_u32(lanes, element);
  }
  state = lanes;
#else
  feed_bytes(state, data, 4 * count);
#endif
}

// What a double feeds, decided on its 64 bits alone. A value never passes
// through a floating-point register on its way here: on 32-bit x87 that
// would set the quiet bit of R's NA (a signalling NaN), and -ffast-math
// folds isnan() to false. Every NA (a NaN whose low 32-bit word is 1954,
// R's own test) feeds the bits of NA_real_, every other NaN the bits of
// R's NaN, both zeros feed +0, and everything else its own bits. The two
// patterns are written here rather than read from R because on x87 R's own
// global may already carry the quiet bit.
constexpr std::uint64_t na_real_pattern = 0x7ff00000000007a2ULL;
constexpr std::uint64_t nan_pattern = 0x7ff8000000000000ULL;

DRAVELKIN_ALWAYS_INLINE std::uint64_t double_pattern(std::uint64_t bits) {
  constexpr std::uint64_t magnitude = 0x7fffffffffffffffULL;
  constexpr std::uint64_t infinity = 0x7ff0000000000000ULL;
  // Exponent all ones and a mantissa that is not zero.
  if ((bits & magnitude) > infinity) {
    return static_cast<std::uint32_t>(bits) == 1954 ? na_real_pattern : nan_pattern;
  }
  if ((bits & magnitude) == 0) return 0;
  return bits;
}

// The bits of the double at `p`, copied as an integer.
DRAVELKIN_ALWAYS_INLINE std::uint64_t double_bits(const void* p) {
  std::uint64_t bits;
  std::memcpy(&bits, p, sizeof bits);
  return bits;
}

// A run of `count` doubles in memory, each normalised and fed on its own.
// The lanes are copied to a local so they stay in registers for the run.
inline void feed_double_run(hash_state& state, const void* data, std::size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  hash_state lanes = state;
  for (std::size_t i = 0; i < count; ++i) {
    feed_u64(lanes, double_pattern(double_bits(p + 8 * i)));
  }
  state = lanes;
}

// h1 then h2 as 32 lowercase hexadecimal digits and a final NUL: the text of
// printf's "%016llx%016llx", written directly because printf's parsing costs
// more than the whole digest of a small value.
inline void format_digest(const hash_state& state, char (&text)[33]) {
  static const char digits[] = "0123456789abcdef";
  const std::uint64_t lanes[2] = {state.h1, state.h2};
  for (int lane = 0; lane < 2; ++lane) {
    std::uint64_t value = lanes[lane];
    for (int i = 15; i >= 0; --i) {
      text[16 * lane + i] = digits[value & 0xf];
      value >>= 4;
    }
  }
  text[32] = '\0';
}

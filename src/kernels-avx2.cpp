// The fast feed's kernels on AVX2: four stripes per block. The package is
// built for the baseline of its CPU, so only this file's own functions are
// compiled for AVX2 (a target pragma over the kernels, nothing else), and
// they run only where cpu_has_avx2() says so. Other CPUs build this file
// as empty.
#include "kernel-table.h"

#if DRAVELKIN_X86_KERNELS

#include <immintrin.h>

bool cpu_has_avx2() {
#if defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#define DRAVELKIN_KERNEL_BODY 1
#define DRAVELKIN_KERNEL_INLINE inline __attribute__((always_inline))

namespace {

#include "block-kernels.h"
#include "x86-chunk-ops.h"

struct avx2_ops {
  typedef __m256i V;
  static constexpr std::size_t width = 4;
  static DRAVELKIN_KERNEL_INLINE V zero() { return _mm256_setzero_si256(); }
  static DRAVELKIN_KERNEL_INLINE V load(const std::uint64_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  static DRAVELKIN_KERNEL_INLINE void store(std::uint64_t* p, V v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static DRAVELKIN_KERNEL_INLINE V vxor(V a, V b) { return _mm256_xor_si256(a, b); }
  static DRAVELKIN_KERNEL_INLINE V vand(V a, V b) { return _mm256_and_si256(a, b); }
  static DRAVELKIN_KERNEL_INLINE V vor(V a, V b) { return _mm256_or_si256(a, b); }
  template <int N>
  static DRAVELKIN_KERNEL_INLINE V shl(V a) {
    return _mm256_slli_epi64(a, N);
  }
  // A signed compare with zero spreads the top bit in one instruction.
  static DRAVELKIN_KERNEL_INLINE V top(V a) { return _mm256_cmpgt_epi64(_mm256_setzero_si256(), a); }
  static DRAVELKIN_KERNEL_INLINE V from_mask(unsigned bits) {
    return _mm256_set_epi64x(-static_cast<long long>((bits >> 3) & 1u),
                             -static_cast<long long>((bits >> 2) & 1u),
                             -static_cast<long long>((bits >> 1) & 1u),
                             -static_cast<long long>(bits & 1u));
  }
  static DRAVELKIN_KERNEL_INLINE unsigned to_bits(V a) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(a)));
  }

  static DRAVELKIN_KERNEL_INLINE void chunk_to_planes(const unsigned char* p,
                                                      std::uint64_t words[8]) {
    for (int k = 0; k < 8; ++k) words[k] = 0;
    for (int q = 0; q < 2; ++q) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * q));
      for (int k = 7; k >= 0; --k) {
        words[k] |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(x)))
                    << (32 * q);
        x = _mm256_add_epi8(x, x);
      }
    }
  }

  static DRAVELKIN_KERNEL_INLINE void planes_to_chunk(const std::uint64_t* w, std::size_t stride,
                                                      unsigned char* out) {
    x86_chunk_ops::planes_to_chunk(w, stride, out);
  }

  // One lane's share of sixteen positions: d times the four pieces of the
  // powers, into four accumulators. Named accumulators, not an array: GCC
  // keeps an array of them in memory.
  static DRAVELKIN_KERNEL_INLINE void add_terms(__m256i d, const std::int16_t* q, __m256i& a0,
                                                __m256i& a1, __m256i& a2, __m256i& a3) {
    const __m256i* p = reinterpret_cast<const __m256i*>(q);
    constexpr std::size_t piece = poly_group / 16;
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(d, _mm256_loadu_si256(p)));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(d, _mm256_loadu_si256(p + piece)));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(d, _mm256_loadu_si256(p + 2 * piece)));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(d, _mm256_loadu_si256(p + 3 * piece)));
  }

  static DRAVELKIN_KERNEL_INLINE __m256i terms(__m256i bytes, const unsigned char* low) {
    const __m256i l = _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i both = _mm256_and_si256(bytes, l);
    return _mm256_sub_epi16(bytes, _mm256_add_epi16(both, both));
  }

  static DRAVELKIN_KERNEL_INLINE std::int64_t lanes_sum(__m256i a) {
    alignas(32) std::int32_t parts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), a);
    std::int64_t sum = 0;
    for (int j = 0; j < 8; ++j) sum += parts[j];
    return sum;
  }

  static DRAVELKIN_KERNEL_INLINE std::uint64_t pieces_sum(__m256i a0, __m256i a1, __m256i a2,
                                                          __m256i a3) {
    return static_cast<std::uint64_t>(lanes_sum(a0)) +
           (static_cast<std::uint64_t>(lanes_sum(a1)) << 16) +
           (static_cast<std::uint64_t>(lanes_sum(a2)) << 32) +
           (static_cast<std::uint64_t>(lanes_sum(a3)) << 48);
  }

  // Sixteen positions at a time, as in the SSE2 kernels.
  static void group_polynomial(const unsigned char* b, const unsigned char* l1,
                               const unsigned char* l2, std::size_t r, const poly_tables& t,
                               std::uint64_t out[2]) {
    const std::size_t off = poly_group - r;
    const std::int16_t* q1 = t.pieces[0][0] + off;
    const std::int16_t* q2 = t.pieces[1][0] + off;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    __m256i c0 = a0, c1 = a0, c2 = a0, c3 = a0;
    for (std::size_t i = 0; i < r; i += 16) {
      const __m256i bytes =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
      add_terms(terms(bytes, l1 + i), q1 + i, a0, a1, a2, a3);
      add_terms(terms(bytes, l2 + i), q2 + i, c0, c1, c2, c3);
    }
    out[0] = pieces_sum(a0, a1, a2, a3);
    out[1] = pieces_sum(c0, c1, c2, c3);
  }
};

}  // namespace

block_kernels avx2_kernels() { return make_kernels<avx2_ops>("avx2"); }

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

#endif

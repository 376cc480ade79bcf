// The fast feed's kernels on SSE2, which every x86-64 CPU has: two stripes
// per block. Compiled with the package's own flags. Other CPUs build this
// file as empty.
#include "block-kernels.h"

#if DRAVELKIN_X86_KERNELS

#include <emmintrin.h>

#include "compiler-hints.h"
#include "stream.h"

#define DRAVELKIN_KERNEL_BODY 1

namespace {

#include "bit-planes.h"

// Bytes to bit planes and back for 64 positions, on SSE2 instructions.
struct sse2_chunk_ops {
  // pmovmskb takes bit 7 of each of 16 bytes; doubling the bytes brings
  // the next bit up.
  static DRAVELKIN_ALWAYS_INLINE void chunk_to_planes(const unsigned char* p,
                                                      std::uint64_t words[8]) {
    for (int k = 0; k < 8; ++k) words[k] = 0;
    for (int q = 0; q < 4; ++q) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
      for (int k = 7; k >= 0; --k) {
        words[k] |=
            static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)))
            << (16 * q);
        x = _mm_add_epi8(x, x);
      }
    }
  }

  static DRAVELKIN_ALWAYS_INLINE __m128i transpose_pairs(__m128i x) {
    // Two 8x8 bit matrices, one per 64-bit half, as in transpose8x8().
    __m128i t;
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)),
                      _mm_set1_epi64x(0x00AA00AA00AA00AALL));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)),
                      _mm_set1_epi64x(0x0000CCCC0000CCCCLL));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)),
                      _mm_set1_epi64x(0x00000000F0F0F0F0LL));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
    return x;
  }

  // Eight plane words, `stride` apart, back into 64 bytes: first the 8x8
  // byte matrix of planes by byte groups is transposed with unpacks, so
  // each 64-bit half holds the eight planes' bytes of one group of eight
  // positions; then each such 8x8 bit matrix is transposed.
  static DRAVELKIN_ALWAYS_INLINE void planes_to_chunk(const std::uint64_t* w,
                                                      std::size_t stride,
                                                      unsigned char* out) {
    __m128i r[8];
    for (int k = 0; k < 8; ++k) {
      r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k * stride));
    }
    const __m128i u01 = _mm_unpacklo_epi8(r[0], r[1]);
    const __m128i u23 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i u45 = _mm_unpacklo_epi8(r[4], r[5]);
    const __m128i u67 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i e = _mm_unpacklo_epi16(u01, u23);
    const __m128i f = _mm_unpackhi_epi16(u01, u23);
    const __m128i h = _mm_unpacklo_epi16(u45, u67);
    const __m128i i = _mm_unpackhi_epi16(u45, u67);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o + 0, transpose_pairs(_mm_unpacklo_epi32(e, h)));
    _mm_storeu_si128(o + 1, transpose_pairs(_mm_unpackhi_epi32(e, h)));
    _mm_storeu_si128(o + 2, transpose_pairs(_mm_unpacklo_epi32(f, i)));
    _mm_storeu_si128(o + 3, transpose_pairs(_mm_unpackhi_epi32(f, i)));
  }
};

struct sse2_ops : sse2_chunk_ops {
  typedef __m128i V;
  static constexpr std::size_t width = 2;
  static DRAVELKIN_ALWAYS_INLINE V zero() { return _mm_setzero_si128(); }
  static DRAVELKIN_ALWAYS_INLINE V load(const std::uint64_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  }
  static DRAVELKIN_ALWAYS_INLINE void store(std::uint64_t* p, V v) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
  }
  static DRAVELKIN_ALWAYS_INLINE V vxor(V a, V b) { return _mm_xor_si128(a, b); }
  static DRAVELKIN_ALWAYS_INLINE V vand(V a, V b) { return _mm_and_si128(a, b); }
  static DRAVELKIN_ALWAYS_INLINE V vor(V a, V b) { return _mm_or_si128(a, b); }
  template <int N>
  static DRAVELKIN_ALWAYS_INLINE V shl(V a) {
    return _mm_slli_epi64(a, N);
  }
  static DRAVELKIN_ALWAYS_INLINE V top(V a) {
    return _mm_srai_epi32(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 3, 1, 1)), 31);
  }
  static DRAVELKIN_ALWAYS_INLINE V from_mask(unsigned bits) {
    return _mm_set_epi64x(-static_cast<long long>((bits >> 1) & 1u),
                          -static_cast<long long>(bits & 1u));
  }
  static DRAVELKIN_ALWAYS_INLINE unsigned to_bits(V a) {
    return static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(a)));
  }

  // One lane's part of eight positions: d times the four pieces of the
  // powers, pairs added into 32 bits. Named accumulators, not an array: GCC
  // keeps an array of them in memory.
  static DRAVELKIN_ALWAYS_INLINE void add_terms(__m128i d, const std::int16_t* q,
                                                __m128i& a0, __m128i& a1, __m128i& a2,
                                                __m128i& a3) {
    const __m128i* p = reinterpret_cast<const __m128i*>(q);
    constexpr std::size_t piece = poly_group / 8;
    a0 = _mm_add_epi32(a0, _mm_madd_epi16(d, _mm_loadu_si128(p)));
    a1 = _mm_add_epi32(a1, _mm_madd_epi16(d, _mm_loadu_si128(p + piece)));
    a2 = _mm_add_epi32(a2, _mm_madd_epi16(d, _mm_loadu_si128(p + 2 * piece)));
    a3 = _mm_add_epi32(a3, _mm_madd_epi16(d, _mm_loadu_si128(p + 3 * piece)));
  }

  // d = b - 2 (b & l) for eight positions, in 16 bits.
  static DRAVELKIN_ALWAYS_INLINE __m128i terms(__m128i bytes, __m128i low) {
    const __m128i both = _mm_and_si128(bytes, low);
    return _mm_sub_epi16(bytes, _mm_add_epi16(both, both));
  }

  static DRAVELKIN_ALWAYS_INLINE std::int64_t lanes_sum(__m128i a) {
    alignas(16) std::int32_t parts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), a);
    return static_cast<std::int64_t>(parts[0]) + parts[1] + parts[2] + parts[3];
  }

  static DRAVELKIN_ALWAYS_INLINE std::uint64_t pieces_sum(__m128i a0, __m128i a1,
                                                          __m128i a2, __m128i a3) {
    return static_cast<std::uint64_t>(lanes_sum(a0)) +
           (static_cast<std::uint64_t>(lanes_sum(a1)) << 16) +
           (static_cast<std::uint64_t>(lanes_sum(a2)) << 32) +
           (static_cast<std::uint64_t>(lanes_sum(a3)) << 48);
  }

  static void group_polynomial(const unsigned char* b, const unsigned char* l1,
                               const unsigned char* l2, std::size_t r,
                               const poly_tables& t, std::uint64_t out[2]) {
    const std::size_t off = poly_group - r;
    const std::int16_t* q1 = t.pieces[0][0] + off;
    const std::int16_t* q2 = t.pieces[1][0] + off;
    const __m128i zero = _mm_setzero_si128();
    __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    __m128i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
    for (std::size_t i = 0; i < r; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i b_lo = _mm_unpacklo_epi8(bytes, zero);
      const __m128i b_hi = _mm_unpackhi_epi8(bytes, zero);
      const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(l1 + i));
      const __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(l2 + i));
      add_terms(terms(b_lo, _mm_unpacklo_epi8(x, zero)), q1 + i, a0, a1, a2, a3);
      add_terms(terms(b_hi, _mm_unpackhi_epi8(x, zero)), q1 + i + 8, a0, a1, a2, a3);
      add_terms(terms(b_lo, _mm_unpacklo_epi8(y, zero)), q2 + i, c0, c1, c2, c3);
      add_terms(terms(b_hi, _mm_unpackhi_epi8(y, zero)), q2 + i + 8, c0, c1, c2, c3);
    }
    out[0] = pieces_sum(a0, a1, a2, a3);
    out[1] = pieces_sum(c0, c1, c2, c3);
  }
};

}  // namespace

block_kernels sse2_kernels() { return plane_kernels<sse2_ops>(); }

#endif

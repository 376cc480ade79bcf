// Bytes to bit planes and back for 64 positions, on SSE2 instructions, for
// the SSE2 kernels. Included inside a kernel file's
// anonymous namespace after bit-planes.h.

struct x86_chunk_ops {
  // pmovmskb takes bit 7 of each of 16 bytes; doubling the bytes brings
  // the next bit up.
  static DRAVELKIN_KERNEL_INLINE void chunk_to_planes(const unsigned char* p,
                                                      std::uint64_t words[8]) {
    for (int k = 0; k < 8; ++k) words[k] = 0;
    for (int q = 0; q < 4; ++q) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
      for (int k = 7; k >= 0; --k) {
        words[k] |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(x)))
                    << (16 * q);
        x = _mm_add_epi8(x, x);
      }
    }
  }

  static DRAVELKIN_KERNEL_INLINE __m128i transpose_pairs(__m128i x) {
    // Two 8x8 bit matrices, one per 64-bit half, as in transpose8x8().
    __m128i t;
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)), _mm_set1_epi64x(0x00AA00AA00AA00AALL));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)), _mm_set1_epi64x(0x0000CCCC0000CCCCLL));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)), _mm_set1_epi64x(0x00000000F0F0F0F0LL));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
    return x;
  }

  // Eight plane words, `stride` apart, back into 64 bytes: first the 8x8
  // byte matrix of planes by byte groups is transposed with unpacks, so
  // each 64-bit half holds the eight planes' bytes of one group of eight
  // positions; then each such 8x8 bit matrix is transposed.
  static DRAVELKIN_KERNEL_INLINE void planes_to_chunk(const std::uint64_t* w, std::size_t stride,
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

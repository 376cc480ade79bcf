// The fast feed's kernels on plain 64-bit words: one stripe per block, no
// SIMD, correct on every CPU and either byte order (bytes are read and
// written one by one). This is what CPUs other than x86-64 run.
#include "block-kernels.h"

#include "compiler-hints.h"
#include "stream.h"

#define DRAVELKIN_KERNEL_BODY 1

namespace {

#include "bit-planes.h"

struct word_ops {
  typedef std::uint64_t V;
  static constexpr std::size_t width = 1;
  static DRAVELKIN_ALWAYS_INLINE V zero() { return 0; }
  static DRAVELKIN_ALWAYS_INLINE V load(const std::uint64_t* p) { return *p; }
  static DRAVELKIN_ALWAYS_INLINE void store(std::uint64_t* p, V v) { *p = v; }
  static DRAVELKIN_ALWAYS_INLINE V vxor(V a, V b) { return a ^ b; }
  static DRAVELKIN_ALWAYS_INLINE V vand(V a, V b) { return a & b; }
  static DRAVELKIN_ALWAYS_INLINE V vor(V a, V b) { return a | b; }
  template <int N>
  static DRAVELKIN_ALWAYS_INLINE V shl(V a) {
    return a << N;
  }
  // Every bit set where the top bit is.
  static DRAVELKIN_ALWAYS_INLINE V top(V a) { return ~((a >> 63) - 1); }
  static DRAVELKIN_ALWAYS_INLINE V from_mask(unsigned bits) {
    return ~(static_cast<V>(bits & 1u) - 1);
  }
  static DRAVELKIN_ALWAYS_INLINE unsigned to_bits(V a) {
    return static_cast<unsigned>(a >> 63);
  }

  // Bit k of the byte at position i goes to bit i of words[k].
  static DRAVELKIN_ALWAYS_INLINE void chunk_to_planes(const unsigned char* p,
                                                      std::uint64_t words[8]) {
    for (int k = 0; k < 8; ++k) words[k] = 0;
    for (int g = 0; g < 8; ++g) {
      // Row k of this 8x8 matrix is byte g of plane k once transposed.
      std::uint64_t m = 0;
      for (int i = 0; i < 8; ++i)
        m |= static_cast<std::uint64_t>(p[8 * g + i]) << (8 * i);
      m = transpose8x8(m);
      for (int k = 0; k < 8; ++k) words[k] |= ((m >> (8 * k)) & 0xffu) << (8 * g);
    }
  }

  // The inverse: eight plane words, `stride` apart, back into 64 bytes.
  static DRAVELKIN_ALWAYS_INLINE void planes_to_chunk(const std::uint64_t* w,
                                                      std::size_t stride,
                                                      unsigned char* out) {
    for (int g = 0; g < 8; ++g) {
      std::uint64_t m = 0;
      for (int k = 0; k < 8; ++k) m |= ((w[k * stride] >> (8 * g)) & 0xffu) << (8 * k);
      m = transpose8x8(m);
      for (int i = 0; i < 8; ++i)
        out[8 * g + i] = static_cast<unsigned char>(m >> (8 * i));
    }
  }

  static void group_polynomial(const unsigned char* b, const unsigned char* l1,
                               const unsigned char* l2, std::size_t r,
                               const poly_tables& t, std::uint64_t out[2]) {
    const std::uint64_t* q1 = t.powers[0] + (poly_group - r);
    const std::uint64_t* q2 = t.powers[1] + (poly_group - r);
    std::uint64_t s1 = 0;
    std::uint64_t s2 = 0;
    for (std::size_t i = 0; i < r; ++i) {
      const std::uint64_t bi = b[i];
      s1 += q1[i] * (bi - 2 * (bi & l1[i]));
      s2 += q2[i] * (bi - 2 * (bi & l2[i]));
    }
    out[0] = s1;
    out[1] = s2;
  }
};

}  // namespace

block_kernels portable_kernels() { return plane_kernels<word_ops>(); }

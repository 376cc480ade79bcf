// The bit-plane kernels of the fast feed (fast-feed.h explains the
// method), written once over a small set of word operations and compiled
// once per instruction set: 64-bit words in plain C++ everywhere, SSE2 on
// every x86-64; AVX2 CPUs run the row kernels of kernels-avx2.cpp instead.
// Each kernel file includes this header inside its own anonymous
// namespace, so that every copy of these templates stays inside its object
// file. Nothing here includes R or the standard library beyond the integer
// types.
//
// A block is `width` stripes of 64 * nv consecutive bytes each, stripe s
// starting at byte 64 * nv * s. A plane array holds, for each bit plane k,
// nv vectors of `width` words: word s of vector m is bit k of the 64 bytes
// of chunk m of stripe s, position i at bit i. The stripes go side by side
// through the vector lanes, each with its own running parity, and are
// joined afterwards by the caller (one bit per stripe and plane).

#ifndef DRAVELKIN_KERNEL_BODY
#error "bit-planes.h is included by the kernel files only"
#endif

// Low bytes of the two lanes' multipliers (stream.h): all that the low-byte
// recurrence sees of them.
constexpr unsigned lane1_low_byte = lane1_multiplier & 0xffu;
constexpr unsigned lane2_low_byte = lane2_multiplier & 0xffu;

// Step K of the plane recurrence for both lanes over one block, K = 0..7:
// first it settles plane K-1 (each stripe's plane is flipped where its true
// starting bit is 1, `prev_mask` bit s for stripe s) and adds that plane's
// part of P * y into the running product planes A; then bit K of A is the
// term that bit K of the low byte takes from the bits below it, and plane K
// is its running parity, computed as if every stripe started with 0.
// `parity` gets each stripe's final parity. K = 8 only settles plane 7.
template <class O, unsigned LOW, int K, int J>
struct ripple_column {
  // Column J of A gains the bit that y contributes there (bit J - (K - 1)
  // of the multiplier's low byte) plus the carry from the column below.
  static DRAVELKIN_ALWAYS_INLINE void add(std::uint64_t* A, std::size_t stride,
                                          std::size_t o, typename O::V y,
                                          typename O::V carry) {
    typedef typename O::V V;
    V a = O::load(A + J * stride + o);
    V sum;
    V next;
    if ((LOW >> (J - (K - 1))) & 1u) {
      V ay = O::vxor(a, y);
      sum = O::vxor(ay, carry);
      next = O::vor(O::vand(a, y), O::vand(carry, ay));
    } else {
      sum = O::vxor(a, carry);
      next = O::vand(a, carry);
    }
    O::store(A + J * stride + o, sum);
    ripple_column<O, LOW, K, J + 1>::add(A, stride, o, y, next);
  }
};

template <class O, unsigned LOW, int K>
struct ripple_column<O, LOW, K, 8> {
  static DRAVELKIN_ALWAYS_INLINE void add(std::uint64_t*, std::size_t, std::size_t,
                                          typename O::V, typename O::V) {}
};

template <class O>
DRAVELKIN_ALWAYS_INLINE typename O::V running_parity(typename O::V x) {
  x = O::vxor(x, O::template shl<1>(x));
  x = O::vxor(x, O::template shl<2>(x));
  x = O::vxor(x, O::template shl<4>(x));
  x = O::vxor(x, O::template shl<8>(x));
  x = O::vxor(x, O::template shl<16>(x));
  x = O::vxor(x, O::template shl<32>(x));
  return x;
}

// One lane's part of step K at vector m: `carry` is its running parity.
template <class O, unsigned LOW, int K>
DRAVELKIN_ALWAYS_INLINE void lane_step(const std::uint64_t* bpl, std::uint64_t* L,
                                       std::uint64_t* A, std::size_t stride,
                                       std::size_t o, typename O::V settle,
                                       typename O::V& carry) {
  typedef typename O::V V;
  const V zero = O::zero();
  V g = zero;
  if (K > 0) {
    std::uint64_t* prev = L + (K - 1) * stride + o;
    V settled = O::vxor(O::load(prev), settle);
    O::store(prev, settled);
    if (K == 8) return;
    V y = O::vxor(settled, O::load(bpl + (K - 1) * stride + o));
    if (K == 1) {
      // A was P * 0; it becomes y0 * P, whose column j is y0 where bit j
      // of the multiplier is set.
      for (int j = 1; j < 8; ++j) {
        O::store(A + j * stride + o, ((LOW >> j) & 1u) ? y : zero);
      }
    } else {
      V c = O::vand(O::load(A + (K - 1) * stride + o), y);
      ripple_column<O, LOW, (K > 0 && K < 8 ? K : 2), (K > 0 && K < 8 ? K : 8)>::add(
          A, stride, o, y, c);
    }
    g = O::load(A + (K < 8 ? K : 7) * stride + o);
  }
  V t = O::vxor(O::load(bpl + (K < 8 ? K : 0) * stride + o), g);
  V x = running_parity<O>(t);
  O::store(L + (K < 8 ? K : 0) * stride + o, O::vxor(O::template shl<1>(x), carry));
  carry = O::vxor(carry, O::top(x));
}

// Both lanes in one pass, so that their two chains overlap and the byte
// planes are loaded once.
template <class O, int K>
void plane_step(const std::uint64_t* bpl, std::uint64_t* const L[2],
                std::uint64_t* const A[2], std::size_t nv, const unsigned prev_mask[2],
                unsigned parity[2]) {
  typedef typename O::V V;
  const std::size_t stride = nv * O::width;
  const V settle1 = O::from_mask(prev_mask[0]);
  const V settle2 = O::from_mask(prev_mask[1]);
  V carry1 = O::zero();
  V carry2 = O::zero();
  std::uint64_t* const L1 = L[0];
  std::uint64_t* const L2 = L[1];
  std::uint64_t* const A1 = A[0];
  std::uint64_t* const A2 = A[1];
  for (std::size_t m = 0; m < nv; ++m) {
    const std::size_t o = m * O::width;
    lane_step<O, lane1_low_byte, K>(bpl, L1, A1, stride, o, settle1, carry1);
    lane_step<O, lane2_low_byte, K>(bpl, L2, A2, stride, o, settle2, carry2);
  }
  parity[0] = O::to_bits(carry1);
  parity[1] = O::to_bits(carry2);
}

template <class O>
void both_planes(int k, const std::uint64_t* bpl, std::uint64_t* const L[2],
                 std::uint64_t* const A[2], std::size_t nv, const unsigned prev_mask[2],
                 unsigned parity[2]) {
  switch (k) {
    case 0:
      plane_step<O, 0>(bpl, L, A, nv, prev_mask, parity);
      break;
    case 1:
      plane_step<O, 1>(bpl, L, A, nv, prev_mask, parity);
      break;
    case 2:
      plane_step<O, 2>(bpl, L, A, nv, prev_mask, parity);
      break;
    case 3:
      plane_step<O, 3>(bpl, L, A, nv, prev_mask, parity);
      break;
    case 4:
      plane_step<O, 4>(bpl, L, A, nv, prev_mask, parity);
      break;
    case 5:
      plane_step<O, 5>(bpl, L, A, nv, prev_mask, parity);
      break;
    case 6:
      plane_step<O, 6>(bpl, L, A, nv, prev_mask, parity);
      break;
    case 7:
      plane_step<O, 7>(bpl, L, A, nv, prev_mask, parity);
      break;
    default:
      plane_step<O, 8>(bpl, L, A, nv, prev_mask, parity);
      break;
  }
}

// The bytes of a block into its eight bit planes.
template <class O>
void block_to_planes(const unsigned char* bytes, std::size_t nv, std::uint64_t* planes) {
  const std::size_t stride = nv * O::width;
  for (std::size_t s = 0; s < O::width; ++s) {
    for (std::size_t m = 0; m < nv; ++m) {
      std::uint64_t words[8];
      O::chunk_to_planes(bytes + 64 * (s * nv + m), words);
      for (int k = 0; k < 8; ++k) planes[k * stride + m * O::width + s] = words[k];
    }
  }
}

// The polynomial part of both lanes over a block, from a zero start:
// sum_i P^(B - i) * d_i, with d_i = b_i - 2 * (b_i & l_i), group by group
// in stream order, where `powers` turns a group's sum into the block's.
template <class O>
void block_polynomial(const unsigned char* bytes, const std::uint64_t* L1,
                      const std::uint64_t* L2, std::size_t nv, const poly_tables& tables,
                      std::uint64_t sums[2]) {
  const std::size_t stride = nv * O::width;
  const std::size_t stripe = 64 * nv;
  std::uint64_t acc1 = 0;
  std::uint64_t acc2 = 0;
  alignas(32) unsigned char low1[poly_group];
  alignas(32) unsigned char low2[poly_group];
  for (std::size_t s = 0; s < O::width; ++s) {
    for (std::size_t start = 0; start < stripe; start += poly_group) {
      const std::size_t r = stripe - start < poly_group ? stripe - start : poly_group;
      for (std::size_t c = 0; c < r / 64; ++c) {
        const std::size_t o = (start / 64 + c) * O::width + s;
        O::planes_to_chunk(L1 + o, stride, low1 + 64 * c);
        O::planes_to_chunk(L2 + o, stride, low2 + 64 * c);
      }
      std::uint64_t group[2];
      O::group_polynomial(bytes + s * stripe + start, low1, low2, r, tables, group);
      acc1 = acc1 * tables.powers[0][poly_group - r] + group[0];
      acc2 = acc2 * tables.powers[1][poly_group - r] + group[1];
    }
  }
  sums[0] = acc1;
  sums[1] = acc2;
}

// 8x8 bit transpose of a 64-bit word: bit 8r + c moves to bit 8c + r.
DRAVELKIN_ALWAYS_INLINE std::uint64_t transpose8x8(std::uint64_t x) {
  std::uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x = x ^ t ^ (t << 28);
  return x;
}

// The kernel table's view of a block: its scratch holds the byte planes,
// then each lane's low-byte planes, then each lane's running-product planes.
template <class O>
struct plane_layout {
  static constexpr std::size_t nv = fast_block_bytes / (64 * O::width);
  static constexpr std::size_t plane_words = fast_block_bytes / 8;
  static std::uint64_t* low(std::uint64_t* scratch, int lane) {
    return scratch + (1 + lane) * plane_words;
  }
  static std::uint64_t* product(std::uint64_t* scratch, int lane) {
    return scratch + (3 + lane) * plane_words;
  }
};

template <class O>
void prepare_planes(const unsigned char* bytes, std::uint64_t* scratch) {
  block_to_planes<O>(bytes, plane_layout<O>::nv, scratch);
}

template <class O>
void resolve_plane(int k, std::uint64_t* scratch, const unsigned start_mask[2],
                   unsigned flips[2]) {
  typedef plane_layout<O> at;
  std::uint64_t* const low[2] = {at::low(scratch, 0), at::low(scratch, 1)};
  std::uint64_t* const product[2] = {at::product(scratch, 0), at::product(scratch, 1)};
  both_planes<O>(k, scratch, low, product, at::nv, start_mask, flips);
}

template <class O>
void finish_planes(const unsigned char* bytes, std::uint64_t* scratch,
                   const poly_tables& tables, std::uint64_t sums[2]) {
  typedef plane_layout<O> at;
  block_polynomial<O>(bytes, at::low(scratch, 0), at::low(scratch, 1), at::nv, tables,
                      sums);
}

// The kernel file's table (block-kernels.h) over word operations O. They
// pay only on the pool (kernel-sets.cpp), which takes whole blocks: no
// short ones.
template <class O>
block_kernels plane_kernels() {
  return {
      O::width,
      {fast_block_bytes, prepare_planes<O>, resolve_plane<O>, finish_planes<O>, nullptr},
      {{0, nullptr, nullptr, nullptr, nullptr}, {0, nullptr, nullptr, nullptr, nullptr}},
      normalise_doubles};
}

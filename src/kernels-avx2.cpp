// The fast feed's kernels on AVX2: rows of bytes side by side. The package
// is built for the baseline of its CPU, so only this file's own functions
// are compiled for AVX2 (a target region over them, nothing else), and they
// run only where the registry (kernel-sets.cpp) finds AVX2 on the CPU.
// Other CPUs build this file as empty.
//
// A block is 32 rows of 128 consecutive bytes (a short block, 32 rows of
// 32); after a transpose, one 32-byte vector holds byte t of every row, so
// the lanes' low-byte chain l' = ((l ^ b) P) mod 256 steps all 32 rows at
// once: the product by P's low byte is two 16-entry table lookups
// (pshufb), one per nibble of l ^ b.
// Only the rows' start bytes are unknown, and they are found bit by bit
// from the bottom, as the bit planes are (fast-feed.h): with a row's
// start bits below k right and bit k set to 0, the run gives every bit
// below k right and tells whether bit k flips along the row. Each row runs
// as two halves side by side, so that four chains (two halves, two lanes)
// keep the vector pipes busy where one per lane would wait on each step's
// latency. A run needs only the bits up to k: for k = 2, 3 the low nibble
// alone (one lookup), for k = 5, 6 the high nibble, with the low nibble's
// carries into it kept from the exact run of the low nibble at k = 4; bits
// 0, 1 and 4 need no run of their own, only parities. The run at k = 7 is
// of whole bytes and keeps them: with the start bytes' bit 7 they are the
// exact low bytes, and with them d = (l ^ b) - l for the polynomial,
// summed with 16-bit multiply-adds of d by pieces of powers of P, as in
// the bit-plane kernels.
#include "block-kernels.h"

#if DRAVELKIN_X86_KERNELS

#include <immintrin.h>

#include "compiler-hints.h"
#include "lane-powers.h"
#include "stream.h"

DRAVELKIN_TARGET_BEGIN("avx2")

namespace {

// Every function below that depends on the rows' length takes it as
// RowBytes: 128 for blocks, 32 for short blocks.
constexpr std::size_t rows = 32;
constexpr std::size_t long_row_bytes = fast_block_bytes / rows;
constexpr std::size_t short_row_bytes = short_block_bytes / rows;
constexpr std::size_t shortest_row_bytes = shortest_block_bytes / rows;
// Each row runs as two halves side by side, the second from the first's
// end: one chain per half and lane keeps four chains in flight, enough to
// hide the latency of a step, which a chain per row and lane cannot. The
// drivers still see 32 pieces: a row's bit k flips where exactly one of
// its halves flips it, and the second half's start bit k is the row's
// start bit k XOR the first half's flip.
constexpr std::size_t half_of(std::size_t row_bytes) { return row_bytes / 2; }
// The polynomial's 32-bit sums are folded into 64 bits every this many
// positions of a row: a 32-bit element gathers four products a position,
// and 4 * group products of at most 255 * 2^15 each stay below 2^31.
// A half shorter than that is one group.
constexpr std::size_t group = 16;
constexpr std::size_t group_of(std::size_t row_bytes) {
  return half_of(row_bytes) < group ? half_of(row_bytes) : group;
}
// Rows of whole 16-column pieces, which the transpose takes at a time, and
// halves of whole groups.
constexpr bool row_fits(std::size_t row_bytes) {
  return row_bytes % 16 == 0 && half_of(row_bytes) % group_of(row_bytes) == 0;
}
static_assert(row_fits(long_row_bytes) && row_fits(short_row_bytes) &&
                  row_fits(shortest_row_bytes),
              "rows of whole pieces, halves of whole groups");

// The low bytes of the two lanes' multipliers: all the chain sees of them.
constexpr unsigned low_multiplier[2] = {lane1_multiplier & 0xffu,
                                        lane2_multiplier & 0xffu};

// Where a block's scratch keeps what the runs use, in bytes from its
// start: the columns (byte t of every row at 32 t), each lane's carries
// out of the low nibble (then, from step 7 on, its low bytes at every
// position), and small vectors: per lane the rows' start bytes and the
// second halves' start bytes as far as they are known, and the first
// halves' flips of the last bit run; then the XOR of each half's columns
// and that of its odd columns (what bits 0, 1 and 4 flip by, below). The
// nibbles are masked out of the columns where a run needs them: an AND per
// load costs less than keeping them, and a smaller scratch stays in the
// first-level cache, also while the pool's threads take each stage over
// several blocks. The arrays sit 4 KB plus a few cache lines apart: a load
// whose address matches an earlier store's in its low 12 bits waits for
// that store.
constexpr std::size_t array_gap = fast_block_bytes + 320;
constexpr std::size_t columns_at = 0;
constexpr std::size_t carries_at[2] = {array_gap, 2 * array_gap};
constexpr std::size_t starts_at = 3 * array_gap;           // two lanes
constexpr std::size_t mids_at = starts_at + 64;            // two lanes
constexpr std::size_t half_flips_at = mids_at + 64;        // two lanes
constexpr std::size_t parities_at = half_flips_at + 64;    // two halves
constexpr std::size_t odd_parities_at = parities_at + 64;  // two halves
static_assert(odd_parities_at + 64 <= 8 * block_scratch_words,
              "scratch holds the runs' data");

struct row_tables {
  // For y = 0..15, repeated in both halves of a vector (pshufb looks up
  // within each 128-bit half): (y P) mod 16; c = ((y P) mod 256) >> 4, the
  // low nibble's carry into the high one, with a copy of its bit 0 at bit
  // carry_parity_bit[lane]; (y P) mod 256; (16 y P) mod 256.
  alignas(32) unsigned char times[2][32];
  alignas(32) unsigned char carry[2][32];
  alignas(32) unsigned char low_product[2][32];
  alignas(32) unsigned char high_product[2][32];
  // weights[lane][j][p][h]: piece p of the weight of position j of a group
  // of G (group_of(RowBytes)), for the 16-bit elements of a column's even
  // (h = 0) or odd (h = 1) bytes, that is of rows h, h + 2, ..., h + 30 in
  // order, row r's weight being P^((31 - r) * RowBytes + G - j).
  alignas(32) std::int16_t weights[2][group][4][2][16];
  std::uint64_t group_power[2];  // P^G
};

// Where the carries' tables copy their bit 0, a bit of its own for each
// lane, so that one XOR gathers both lanes' parities. The high nibble runs
// add those bits too, which keeps them below 128, all pshufb asks.
constexpr int carry_parity_bit[2] = {6, 5};

template <std::size_t RowBytes>
row_tables make_row_tables() {
  constexpr std::size_t G = group_of(RowBytes);
  row_tables t;
  for (int lane = 0; lane < 2; ++lane) {
    const unsigned p = low_multiplier[lane];
    for (unsigned y = 0; y < 32; ++y) {
      const unsigned v = y % 16;
      t.times[lane][y] = static_cast<unsigned char>((v * p) % 16);
      const unsigned carry = ((v * p) % 256) >> 4;
      t.carry[lane][y] =
          static_cast<unsigned char>(carry | (carry & 1u) << carry_parity_bit[lane]);
      t.low_product[lane][y] = static_cast<unsigned char>((v * p) % 256);
      t.high_product[lane][y] = static_cast<unsigned char>((16 * v * p) % 256);
    }
    t.group_power[lane] = lane_power(lane, G);
    for (std::size_t j = 0; j < G; ++j) {
      for (int h = 0; h < 2; ++h) {
        for (int e = 0; e < 16; ++e) {
          const std::size_t row = 2 * (e % 8) + h + 16 * (e / 8);
          std::int16_t pieces[4];
          signed_pieces(lane_power(lane, (rows - 1 - row) * RowBytes + G - j), pieces);
          for (int piece = 0; piece < 4; ++piece)
            t.weights[lane][j][piece][h][e] = pieces[piece];
        }
      }
    }
  }
  return t;
}

template <std::size_t RowBytes>
const row_tables& tables_for() {
  static const row_tables tables = make_row_tables<RowBytes>();
  return tables;
}

DRAVELKIN_ALWAYS_INLINE __m256i load(const unsigned char* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
DRAVELKIN_ALWAYS_INLINE void store(unsigned char* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}
// A vector loaded into a register once: GCC otherwise folds the load into
// every instruction that uses the vector, and loads it again for each.
DRAVELKIN_ALWAYS_INLINE __m256i load_once(const unsigned char* p) {
  __m256i v = load(p);
  __asm__("" : "+x"(v));
  return v;
}
DRAVELKIN_ALWAYS_INLINE __m256i splat(unsigned char byte) {
  return _mm256_set1_epi8(static_cast<char>(byte));
}

// One stage of the transpose: within each run of 2 * G vectors, vector h
// and vector G + h are interleaved into vectors 2 h and 2 h + 1. Its loops
// unroll whole, so that the vectors stay in registers.
template <int G, __m256i (*Low)(__m256i, __m256i), __m256i (*High)(__m256i, __m256i)>
DRAVELKIN_ALWAYS_INLINE void interleave_stage(const __m256i in[16], __m256i out[16]) {
  DRAVELKIN_UNROLL_16
  for (int i = 0; i < 16; i += 2 * G) {
    DRAVELKIN_UNROLL_16
    for (int h = 0; h < G; ++h) {
      out[i + 2 * h] = Low(in[i + h], in[i + G + h]);
      out[i + 2 * h + 1] = High(in[i + h], in[i + G + h]);
    }
  }
}

// The unpack instructions as plain functions, for the template above.
DRAVELKIN_ALWAYS_INLINE __m256i low8(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi8(a, b);
}
DRAVELKIN_ALWAYS_INLINE __m256i high8(__m256i a, __m256i b) {
  return _mm256_unpackhi_epi8(a, b);
}
DRAVELKIN_ALWAYS_INLINE __m256i low16(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi16(a, b);
}
DRAVELKIN_ALWAYS_INLINE __m256i high16(__m256i a, __m256i b) {
  return _mm256_unpackhi_epi16(a, b);
}
DRAVELKIN_ALWAYS_INLINE __m256i low32(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi32(a, b);
}
DRAVELKIN_ALWAYS_INLINE __m256i high32(__m256i a, __m256i b) {
  return _mm256_unpackhi_epi32(a, b);
}
DRAVELKIN_ALWAYS_INLINE __m256i low64(__m256i a, __m256i b) {
  return _mm256_unpacklo_epi64(a, b);
}
DRAVELKIN_ALWAYS_INLINE __m256i high64(__m256i a, __m256i b) {
  return _mm256_unpackhi_epi64(a, b);
}

// Sixteen vectors, each holding 16 bytes of row i in its low half and of
// row i + 16 in its high half, become sixteen columns: vector t holds byte
// t of rows 0..31 in order.
DRAVELKIN_ALWAYS_INLINE void transpose16(__m256i x[16]) {
  __m256i a[16];
  interleave_stage<1, low8, high8>(x, a);
  interleave_stage<2, low16, high16>(a, x);
  interleave_stage<4, low32, high32>(x, a);
  interleave_stage<8, low64, high64>(a, x);
}

// Columns t0 to t0 + 15 of the rows, transposed: x[t] is column t0 + t.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE void load_columns(const unsigned char* bytes, std::size_t t0,
                                          __m256i x[16]) {
  DRAVELKIN_UNROLL_16
  for (std::size_t i = 0; i < 16; ++i) {
    const __m128i low =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i * RowBytes + t0));
    const __m128i high = _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(bytes + (i + 16) * RowBytes + t0));
    x[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  }
  transpose16(x);
}

// Columns `first` to `first + half_bytes - 1` into the scratch, and the
// XOR of those columns and of the odd ones among them, for halves of 16
// columns or more.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE void prepare_half(const unsigned char* bytes, unsigned char* s,
                                          std::size_t first, __m256i& all, __m256i& odd) {
  constexpr std::size_t half_bytes = half_of(RowBytes);
  all = _mm256_setzero_si256();
  odd = all;
  for (std::size_t t0 = first; t0 < first + half_bytes; t0 += 16) {
    __m256i x[16];
    load_columns<RowBytes>(bytes, t0, x);
    DRAVELKIN_UNROLL_16
    for (std::size_t t = 0; t < 16; ++t) {
      store(s + columns_at + 32 * (t0 + t), x[t]);
      all = _mm256_xor_si256(all, x[t]);
      if (t % 2 == 1) odd = _mm256_xor_si256(odd, x[t]);
    }
  }
}

// The transpose reads 32 rows at once, a pattern that the hardware
// prefetcher does not follow: a whole block on one thread asks for the
// block after `bytes`, which is where the driver goes next, `part` of
// `parts` at a time. (The pool's driver fetches its stretches itself: the
// block after a stretch's last is another thread's.) A prefetch past the
// end of a run is harmless; its address is made as a number, not by
// stepping a pointer past the end.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE void prefetch_next_block(const unsigned char* bytes,
                                                 std::size_t part, std::size_t parts) {
  constexpr std::size_t block_bytes = rows * RowBytes;
  constexpr std::size_t lines = block_bytes / 64;
  const std::size_t part_lines = (lines + parts - 1) / parts;
  const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(bytes) + block_bytes;
  for (std::size_t line = part * part_lines;
       line < (part + 1) * part_lines && line < lines; ++line) {
    _mm_prefetch(reinterpret_cast<const char*>(next + 64 * line), _MM_HINT_T0);
  }
}

template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE void prepare_block(const unsigned char* bytes,
                                           std::uint64_t* scratch) {
  unsigned char* s = reinterpret_cast<unsigned char*>(scratch);
  if (RowBytes == 16) {
    // Rows of 16 bytes: one transpose holds both halves of 8 columns (an
    // even number, so a column's place in its half is odd where its own is).
    __m256i x[16];
    load_columns<RowBytes>(bytes, 0, x);
    __m256i all[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i odd[2] = {all[0], all[0]};
    DRAVELKIN_UNROLL_16
    for (std::size_t t = 0; t < 16; ++t) {
      store(s + columns_at + 32 * t, x[t]);
      all[t / 8] = _mm256_xor_si256(all[t / 8], x[t]);
      if (t % 2 == 1) odd[t / 8] = _mm256_xor_si256(odd[t / 8], x[t]);
    }
    for (std::size_t half = 0; half < 2; ++half) {
      store(s + parities_at + 32 * half, all[half]);
      store(s + odd_parities_at + 32 * half, odd[half]);
    }
  } else {
    for (std::size_t half = 0; half < 2; ++half) {
      __m256i all, odd;
      prepare_half<RowBytes>(bytes, s, half * half_of(RowBytes), all, odd);
      store(s + parities_at + 32 * half, all);
      store(s + odd_parities_at + 32 * half, odd);
    }
  }
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t at = starts_at; at < half_flips_at; at += 32) store(s + at, zero);
}

// 0xff in byte r where bit r of `mask` is set.
DRAVELKIN_ALWAYS_INLINE __m256i bytes_of_mask(unsigned mask) {
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(mask)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2,
                       2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// Bit r of the result is bit k of byte r.
DRAVELKIN_ALWAYS_INLINE unsigned bit_of_bytes(__m256i v, int k) {
  // A 16-bit shift moves each byte's bit k to its bit 7: what crosses
  // from the low byte into the high one lands below bit 7.
  const __m128i count = _mm_cvtsi32_si128(7 - k);
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_sll_epi16(v, count)));
}

// Where the four chains of a run (two lanes, two halves) end: for each lane
// the first half's end and the second's, with the bit that the run decides
// at `bit`.
struct run_ends {
  __m256i first[2];
  __m256i second[2];
  int bit;
};

// Bit 1 needs no run. With y = l ^ b, bit 1 of y P is y1 ^ (y0 & p1)
// (p1: bit 1 of P), and y0 is bit 0 of the next l: a half flips bit 1 by
// the parity of its bytes' bit 1 and, where p1 is set, of bit 0 of its low
// bytes after each step. Those are its start's bit 0 XOR the running
// parity of its bytes' bit 0; over an even number of steps the start's
// bit cancels, and the running parities add up to the parity of bit 0 at
// the odd positions.
DRAVELKIN_ALWAYS_INLINE run_ends bit1_flips(const unsigned char* s) {
  run_ends ends;
  for (int half = 0; half < 2; ++half) {
    const __m256i all = load(s + parities_at + 32 * half);
    const __m256i odd = load(s + odd_parities_at + 32 * half);
    for (int lane = 0; lane < 2; ++lane) {
      const __m256i flips = (low_multiplier[lane] & 2u)
                                ? _mm256_xor_si256(all, _mm256_slli_epi16(odd, 1))
                                : all;
      (half == 0 ? ends.first : ends.second)[lane] = flips;
    }
  }
  ends.bit = 1;
  return ends;
}
static_assert(half_of(long_row_bytes) % 2 == 0 && half_of(short_row_bytes) % 2 == 0,
              "halves of an even number of steps");

// Steps 2 and 3: the low nibble alone, from start bits below k.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE run_ends run_low_nibbles(const unsigned char* s,
                                                 const row_tables& t,
                                                 const __m256i start[2],
                                                 const __m256i mid[2], int k) {
  constexpr std::size_t half_bytes = half_of(RowBytes);
  const __m256i times1 = load(t.times[0]);
  const __m256i times2 = load(t.times[1]);
  const __m256i nibble = splat(0x0f);
  const unsigned char* const columns = s + columns_at;
  __m256i a1 = start[0], a2 = start[1], b1 = mid[0], b2 = mid[1];
  for (std::size_t j = 0; j < half_bytes; ++j) {
    const __m256i la = _mm256_and_si256(load(columns + 32 * j), nibble);
    const __m256i lb = _mm256_and_si256(load(columns + 32 * (half_bytes + j)), nibble);
    a1 = _mm256_shuffle_epi8(times1, _mm256_xor_si256(a1, la));
    b1 = _mm256_shuffle_epi8(times1, _mm256_xor_si256(b1, lb));
    a2 = _mm256_shuffle_epi8(times2, _mm256_xor_si256(a2, la));
    b2 = _mm256_shuffle_epi8(times2, _mm256_xor_si256(b2, lb));
  }
  return {{a1, a2}, {b1, b2}, k};
}

// Step 4: the low nibble is exact now; keep its carries c into the high
// nibble for steps 5 and 6. Bit 4 needs no run of the high nibble h: bit 0
// of h' = (h ^ bh) P + c is h0 ^ bh0 ^ c0, so a half flips bit 4 by the
// parity of its bytes' bit 4 and of its carries' bit 0.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE run_ends run_carries(unsigned char* s, const row_tables& t,
                                             const __m256i start[2],
                                             const __m256i mid[2]) {
  constexpr std::size_t half_bytes = half_of(RowBytes);
  const __m256i times1 = load(t.times[0]);
  const __m256i times2 = load(t.times[1]);
  const __m256i carry1 = load(t.carry[0]);
  const __m256i carry2 = load(t.carry[1]);
  const __m256i nibble = splat(0x0f);
  const unsigned char* const columns = s + columns_at;
  unsigned char* const carries1 = s + carries_at[0];
  unsigned char* const carries2 = s + carries_at[1];
  __m256i la1 = start[0], la2 = start[1], lb1 = mid[0], lb2 = mid[1];
  __m256i pa = _mm256_setzero_si256(), pb = pa;
  for (std::size_t j = 0; j < half_bytes; ++j) {
    const std::size_t at = 32 * j, bt = 32 * (half_bytes + j);
    const __m256i a = _mm256_and_si256(load(columns + at), nibble);
    const __m256i b = _mm256_and_si256(load(columns + bt), nibble);
    const __m256i ya1 = _mm256_xor_si256(la1, a);
    const __m256i ya2 = _mm256_xor_si256(la2, a);
    const __m256i yb1 = _mm256_xor_si256(lb1, b);
    const __m256i yb2 = _mm256_xor_si256(lb2, b);
    const __m256i ca1 = _mm256_shuffle_epi8(carry1, ya1);
    const __m256i ca2 = _mm256_shuffle_epi8(carry2, ya2);
    const __m256i cb1 = _mm256_shuffle_epi8(carry1, yb1);
    const __m256i cb2 = _mm256_shuffle_epi8(carry2, yb2);
    store(carries1 + at, ca1);
    store(carries2 + at, ca2);
    store(carries1 + bt, cb1);
    store(carries2 + bt, cb2);
    la1 = _mm256_shuffle_epi8(times1, ya1);
    la2 = _mm256_shuffle_epi8(times2, ya2);
    lb1 = _mm256_shuffle_epi8(times1, yb1);
    lb2 = _mm256_shuffle_epi8(times2, yb2);
    pa = _mm256_xor_si256(_mm256_xor_si256(pa, ca1), ca2);
    pb = _mm256_xor_si256(_mm256_xor_si256(pb, cb1), cb2);
  }
  // Bit 4 of each half's bytes and each lane's parity of its carries' bit
  // 0, all moved to bit 0. (A 16-bit shift brings bits of the next byte in
  // above bit 0 only.)
  const __m256i bits_a = _mm256_srli_epi16(load(s + parities_at), 4);
  const __m256i bits_b = _mm256_srli_epi16(load(s + parities_at + 32), 4);
  const __m128i to1 = _mm_cvtsi32_si128(carry_parity_bit[0]);
  const __m128i to2 = _mm_cvtsi32_si128(carry_parity_bit[1]);
  return {{_mm256_xor_si256(_mm256_srl_epi16(pa, to1), bits_a),
           _mm256_xor_si256(_mm256_srl_epi16(pa, to2), bits_a)},
          {_mm256_xor_si256(_mm256_srl_epi16(pb, to1), bits_b),
           _mm256_xor_si256(_mm256_srl_epi16(pb, to2), bits_b)},
          0};
}

// Steps 5 and 6: the high nibble, from start bits 4..k-1, with the kept
// carries. The high nibble is kept below 128, not below 16 (the carries'
// parity bits add up above it): pshufb reads only the low four bits of an
// index whose bit 7 is clear.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE run_ends run_high_nibbles(const unsigned char* s,
                                                  const row_tables& t,
                                                  const __m256i start[2],
                                                  const __m256i mid[2], int k) {
  constexpr std::size_t half_bytes = half_of(RowBytes);
  const __m256i nibble = splat(0x0f);
  const __m256i times1 = load(t.times[0]);
  const __m256i times2 = load(t.times[1]);
  const unsigned char* const columns = s + columns_at;
  const unsigned char* const carries1 = s + carries_at[0];
  const unsigned char* const carries2 = s + carries_at[1];
  __m256i a1 = _mm256_and_si256(_mm256_srli_epi16(start[0], 4), nibble);
  __m256i a2 = _mm256_and_si256(_mm256_srli_epi16(start[1], 4), nibble);
  __m256i b1 = _mm256_and_si256(_mm256_srli_epi16(mid[0], 4), nibble);
  __m256i b2 = _mm256_and_si256(_mm256_srli_epi16(mid[1], 4), nibble);
  for (std::size_t j = 0; j < half_bytes; ++j) {
    const std::size_t at = 32 * j, bt = 32 * (half_bytes + j);
    const __m256i ha = _mm256_and_si256(_mm256_srli_epi16(load(columns + at), 4), nibble);
    const __m256i hb = _mm256_and_si256(_mm256_srli_epi16(load(columns + bt), 4), nibble);
    a1 = _mm256_add_epi8(_mm256_shuffle_epi8(times1, _mm256_xor_si256(a1, ha)),
                         load(carries1 + at));
    a2 = _mm256_add_epi8(_mm256_shuffle_epi8(times2, _mm256_xor_si256(a2, ha)),
                         load(carries2 + at));
    b1 = _mm256_add_epi8(_mm256_shuffle_epi8(times1, _mm256_xor_si256(b1, hb)),
                         load(carries1 + bt));
    b2 = _mm256_add_epi8(_mm256_shuffle_epi8(times2, _mm256_xor_si256(b2, hb)),
                         load(carries2 + bt));
  }
  return {{a1, a2}, {b1, b2}, k - 4};
}

// The whole low byte's step, (l ^ b) P mod 256, a lookup per nibble.
DRAVELKIN_ALWAYS_INLINE __m256i byte_step(__m256i l, __m256i b, __m256i low_product,
                                          __m256i high_product, __m256i nibble) {
  const __m256i y = _mm256_xor_si256(l, b);
  return _mm256_add_epi8(
      _mm256_shuffle_epi8(low_product, _mm256_and_si256(y, nibble)),
      _mm256_shuffle_epi8(high_product,
                          _mm256_and_si256(_mm256_srli_epi16(y, 4), nibble)));
}

// Step 7: whole bytes from start bits 0..6, which makes every low byte
// right but for bit 7, which follows the start's (the polynomial fixes it
// once step 8 knows it). Each lane's low byte before every position goes
// where the carries were.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE run_ends run_bytes(unsigned char* s, const row_tables& t,
                                           const __m256i start[2], const __m256i mid[2]) {
  constexpr std::size_t half_bytes = half_of(RowBytes);
  const __m256i nibble = splat(0x0f);
  const __m256i low1 = load(t.low_product[0]);
  const __m256i high1 = load(t.high_product[0]);
  const __m256i low2 = load(t.low_product[1]);
  const __m256i high2 = load(t.high_product[1]);
  const unsigned char* const columns = s + columns_at;
  unsigned char* const lows1 = s + carries_at[0];
  unsigned char* const lows2 = s + carries_at[1];
  __m256i a1 = start[0], a2 = start[1], b1 = mid[0], b2 = mid[1];
  constexpr std::size_t mid_at = 32 * half_bytes;
  store(lows1, a1);
  store(lows2, a2);
  store(lows1 + mid_at, b1);
  store(lows2 + mid_at, b2);
  for (std::size_t j = 0;; ++j) {
    const std::size_t at = 32 * j, bt = mid_at + 32 * j;
    const __m256i ca = load_once(columns + at);
    const __m256i cb = load_once(columns + bt);
    a1 = byte_step(a1, ca, low1, high1, nibble);
    a2 = byte_step(a2, ca, low2, high2, nibble);
    b1 = byte_step(b1, cb, low1, high1, nibble);
    b2 = byte_step(b2, cb, low2, high2, nibble);
    // The last step's bytes are the halves' ends, which no position uses.
    if (j == half_bytes - 1) break;
    store(lows1 + at + 32, a1);
    store(lows2 + at + 32, a2);
    store(lows1 + bt + 32, b1);
    store(lows2 + bt + 32, b2);
  }
  return {{a1, a2}, {b1, b2}, 7};
}

template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE void resolve_step(int k, std::uint64_t* scratch,
                                          const unsigned start_mask[2],
                                          unsigned flips[2]) {
  unsigned char* s = reinterpret_cast<unsigned char*>(scratch);
  if (k == 0) {
    const __m256i first = load(s + parities_at);
    const __m256i row = _mm256_xor_si256(first, load(s + parities_at + 32));
    flips[0] = flips[1] = bit_of_bytes(row, 0);
    store(s + half_flips_at, first);
    store(s + half_flips_at + 32, first);
    return;
  }
  // Bit k - 1 of the rows' starts is known now, and with it that of the
  // second halves' starts.
  const __m256i bit = splat(static_cast<unsigned char>(1u << (k - 1)));
  __m256i start[2];
  __m256i mid[2];
  for (int lane = 0; lane < 2; ++lane) {
    start[lane] = _mm256_or_si256(load(s + starts_at + 32 * lane),
                                  _mm256_and_si256(bytes_of_mask(start_mask[lane]), bit));
    mid[lane] = _mm256_or_si256(
        load(s + mids_at + 32 * lane),
        _mm256_and_si256(
            _mm256_xor_si256(start[lane], load(s + half_flips_at + 32 * lane)), bit));
    store(s + starts_at + 32 * lane, start[lane]);
    store(s + mids_at + 32 * lane, mid[lane]);
  }
  if (k == 8) return;
  const row_tables& t = tables_for<RowBytes>();
  const run_ends ends = k == 1   ? bit1_flips(s)
                        : k < 4  ? run_low_nibbles<RowBytes>(s, t, start, mid, k)
                        : k == 4 ? run_carries<RowBytes>(s, t, start, mid)
                        : k < 7  ? run_high_nibbles<RowBytes>(s, t, start, mid, k)
                                 : run_bytes<RowBytes>(s, t, start, mid);
  for (int lane = 0; lane < 2; ++lane) {
    flips[lane] =
        bit_of_bytes(_mm256_xor_si256(ends.first[lane], ends.second[lane]), ends.bit);
    // The first half's flip at bit k of each byte (a nibble's bit k - 4
    // moves up by 4 within its byte).
    const __m256i first =
        ends.bit == k ? ends.first[lane] : _mm256_slli_epi16(ends.first[lane], 4);
    store(s + half_flips_at + 32 * lane, first);
  }
}

// The sum of one group's products, piece by piece, in 64 bits.
DRAVELKIN_ALWAYS_INLINE __m256i widened_piece(__m256i a, int piece) {
  const __m256i wide =
      _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(a)),
                       _mm256_cvtepi32_epi64(_mm256_extracti128_si256(a, 1)));
  return _mm256_sll_epi64(wide, _mm_cvtsi32_si128(16 * piece));
}

DRAVELKIN_ALWAYS_INLINE std::uint64_t pieces_total(__m256i a0, __m256i a1, __m256i a2,
                                                   __m256i a3) {
  const __m256i total =
      _mm256_add_epi64(_mm256_add_epi64(widened_piece(a0, 0), widened_piece(a1, 1)),
                       _mm256_add_epi64(widened_piece(a2, 2), widened_piece(a3, 3)));
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
}

// d = (l ^ b) - l at one column times the weights, into the four
// accumulators. The 16-bit elements of d come from masks and shifts: two
// shifts take the place of four unpacks on the pipes that shuffle.
DRAVELKIN_ALWAYS_INLINE void add_products(__m256i l, __m256i b,
                                          const std::int16_t* weights, __m256i& a0,
                                          __m256i& a1, __m256i& a2, __m256i& a3) {
  const __m256i even = _mm256_set1_epi16(0x00ff);
  const __m256i y = _mm256_xor_si256(l, b);
  const __m256i d0 =
      _mm256_sub_epi16(_mm256_and_si256(y, even), _mm256_and_si256(l, even));
  const __m256i d1 = _mm256_sub_epi16(_mm256_srli_epi16(y, 8), _mm256_srli_epi16(l, 8));
  const __m256i* w = reinterpret_cast<const __m256i*>(weights);
  a0 = _mm256_add_epi32(
      a0, _mm256_add_epi32(_mm256_madd_epi16(d0, _mm256_load_si256(w)),
                           _mm256_madd_epi16(d1, _mm256_load_si256(w + 1))));
  a1 = _mm256_add_epi32(
      a1, _mm256_add_epi32(_mm256_madd_epi16(d0, _mm256_load_si256(w + 2)),
                           _mm256_madd_epi16(d1, _mm256_load_si256(w + 3))));
  a2 = _mm256_add_epi32(
      a2, _mm256_add_epi32(_mm256_madd_epi16(d0, _mm256_load_si256(w + 4)),
                           _mm256_madd_epi16(d1, _mm256_load_si256(w + 5))));
  a3 = _mm256_add_epi32(
      a3, _mm256_add_epi32(_mm256_madd_epi16(d0, _mm256_load_si256(w + 6)),
                           _mm256_madd_epi16(d1, _mm256_load_si256(w + 7))));
}

// One lane's polynomial over the block, group by group, from the low bytes
// that step 7 kept; `top` is each half's start bit 7, which those lack.
template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE std::uint64_t lane_polynomial(const unsigned char* columns,
                                                      const unsigned char* lows,
                                                      const __m256i top[2],
                                                      const row_tables& t, int lane) {
  constexpr std::size_t G = group_of(RowBytes);
  std::uint64_t sum = 0;
  for (std::size_t g = 0; g < RowBytes / G; ++g) {
    const __m256i fix = top[g * G / half_of(RowBytes)];
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t j = 0; j < G; ++j) {
      const std::size_t at = 32 * (g * G + j);
      add_products(_mm256_xor_si256(load(lows + at), fix), load(columns + at),
                   t.weights[lane][j][0][0], a0, a1, a2, a3);
    }
    sum = sum * t.group_power[lane] + pieces_total(a0, a1, a2, a3);
  }
  return sum;
}

template <std::size_t RowBytes>
DRAVELKIN_ALWAYS_INLINE void finish_block(std::uint64_t* scratch, std::uint64_t sums[2]) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(scratch);
  const row_tables& t = tables_for<RowBytes>();
  const __m256i bit7 = splat(0x80);
  for (int lane = 0; lane < 2; ++lane) {
    const __m256i top[2] = {_mm256_and_si256(load(s + starts_at + 32 * lane), bit7),
                            _mm256_and_si256(load(s + mids_at + 32 * lane), bit7)};
    sums[lane] =
        lane_polynomial<RowBytes>(s + columns_at, s + carries_at[lane], top, t, lane);
  }
}

// The kernels' table (block-kernels.h) takes these.
template <std::size_t RowBytes>
void prepare_rows(const unsigned char* bytes, std::uint64_t* scratch) {
  prepare_block<RowBytes>(bytes, scratch);
}

template <std::size_t RowBytes>
void resolve_rows(int k, std::uint64_t* scratch, const unsigned start_mask[2],
                  unsigned flips[2]) {
  resolve_step<RowBytes>(k, scratch, start_mask, flips);
}

template <std::size_t RowBytes>
void finish_rows(const unsigned char*, std::uint64_t* scratch, const poly_tables&,
                 std::uint64_t sums[2]) {
  finish_block<RowBytes>(scratch, sums);
}

// A whole block on one thread, as the driver would run the three above:
// in one call, the steps unrolled, each compiled for its own bit. On a
// short block the nine calls and what each step reloads from the scratch
// cost as much as the steps' runs themselves.
template <std::size_t RowBytes>
void run_rows(const unsigned char* bytes, std::uint64_t* scratch,
              const unsigned start_low[2], std::uint64_t sums[2]) {
  prepare_block<RowBytes>(bytes, scratch);
  unsigned mask[2] = {0, 0};
  DRAVELKIN_UNROLL_16
  for (int k = 0; k <= 8; ++k) {
    // The next block a ninth at a time: asked for all at once, the
    // prefetches wait for each other's misses.
    prefetch_next_block<RowBytes>(bytes, static_cast<std::size_t>(k), 9);
    unsigned flips[2] = {0, 0};
    resolve_step<RowBytes>(k, scratch, mask, flips);
    if (k == 8) break;
    for (int lane = 0; lane < 2; ++lane) {
      unsigned end_bit;
      join_plane(start_low[lane] >> k, flips[lane], rows, &mask[lane], &end_bit);
    }
  }
  finish_block<RowBytes>(scratch, sums);
}

// Four doubles at a time, as normalise_doubles() makes them one by one:
// a NaN becomes R's NA where its low word is NA's, else the one NaN; a
// zero of either sign becomes 0. x86 is little-endian, so a pattern is
// stored as it is.
DRAVELKIN_ALWAYS_INLINE __m256i double_patterns(__m256i bits) {
  const __m256i magnitude = _mm256_set1_epi64x(0x7fffffffffffffffLL);
  const __m256i infinity = _mm256_set1_epi64x(0x7ff0000000000000LL);
  const __m256i low_word = _mm256_set1_epi64x(0xffffffffLL);
  const __m256i na_low_word =
      _mm256_set1_epi64x(static_cast<long long>(na_real_pattern & 0xffffffffu));
  const __m256i na = _mm256_set1_epi64x(static_cast<long long>(na_real_pattern));
  const __m256i nan = _mm256_set1_epi64x(static_cast<long long>(nan_pattern));
  const __m256i m = _mm256_and_si256(bits, magnitude);
  // Signed compares are right here: m is below 2^63.
  const __m256i is_nan = _mm256_cmpgt_epi64(m, infinity);
  const __m256i is_zero = _mm256_cmpeq_epi64(m, _mm256_setzero_si256());
  const __m256i is_na = _mm256_cmpeq_epi64(_mm256_and_si256(bits, low_word), na_low_word);
  const __m256i kept = _mm256_andnot_si256(is_zero, bits);
  return _mm256_blendv_epi8(kept, _mm256_blendv_epi8(nan, na, is_na), is_nan);
}

// All ones in each double that is a NaN or a zero, whose pattern is not its
// bits: those whose magnitude m is not in 1..infinity. m + 2^63 - 1 maps
// that range, as signed numbers, onto -2^63 .. infinity - 2^63 - 1 and
// everything else above it.
DRAVELKIN_ALWAYS_INLINE __m256i not_own_pattern(__m256i bits) {
  const __m256i magnitude = _mm256_set1_epi64x(0x7fffffffffffffffLL);
  const __m256i shift = _mm256_set1_epi64x(0x7fffffffffffffffLL);
  const __m256i bound = _mm256_set1_epi64x(
      static_cast<long long>(0x7ff0000000000000ULL + 0x7fffffffffffffffULL));
  return _mm256_cmpgt_epi64(_mm256_add_epi64(_mm256_and_si256(bits, magnitude), shift),
                            bound);
}

// Sixteen doubles at a time: most are their own patterns, so one test
// stores all sixteen as they are, and only where it fails are the patterns
// made.
void normalise_quads(const unsigned char* from, std::size_t count, unsigned char* to) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    __m256i bits[4];
    DRAVELKIN_UNROLL_16
    for (int q = 0; q < 4; ++q) {
      bits[q] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 8 * (i + 4 * q)));
    }
    const __m256i special = _mm256_or_si256(
        _mm256_or_si256(not_own_pattern(bits[0]), not_own_pattern(bits[1])),
        _mm256_or_si256(not_own_pattern(bits[2]), not_own_pattern(bits[3])));
    if (!_mm256_testz_si256(special, special)) {
      DRAVELKIN_UNROLL_16
      for (int q = 0; q < 4; ++q) bits[q] = double_patterns(bits[q]);
    }
    DRAVELKIN_UNROLL_16
    for (int q = 0; q < 4; ++q) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8 * (i + 4 * q)), bits[q]);
    }
  }
  for (; i + 4 <= count; i += 4) {
    const __m256i bits =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 8 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8 * i), double_patterns(bits));
  }
  normalise_doubles(from + 8 * i, count - i, to + 8 * i);
}

}  // namespace

block_kernels avx2_kernels() {
  return {
      rows,
      {fast_block_bytes, prepare_rows<long_row_bytes>, resolve_rows<long_row_bytes>,
       finish_rows<long_row_bytes>, run_rows<long_row_bytes>},
      {{short_block_bytes, prepare_rows<short_row_bytes>, resolve_rows<short_row_bytes>,
        finish_rows<short_row_bytes>, run_rows<short_row_bytes>},
       {shortest_block_bytes, prepare_rows<shortest_row_bytes>,
        resolve_rows<shortest_row_bytes>, finish_rows<shortest_row_bytes>,
        run_rows<shortest_row_bytes>}},
      normalise_quads};
}

DRAVELKIN_TARGET_END

#endif

// What the fast feed's drivers (fast-feed.cpp) need from one
// instruction set's kernels, as a table of plain function pointers so that
// the choice of instruction set is made once, at run time; the sets and
// their order are listed in kernel-sets.cpp. R-free.
//
// A kernel works on one block at a time and resolves the low bytes of the
// two lanes bit by bit (fast-feed.h): a block is cut into `width`
// pieces, each of which starts from a low byte that only the pieces before
// it decide. Step k (0..7) takes the pieces' true start bits below k and
// gives, for each piece, whether its bit k flips between its start and its
// end; the driver turns those flips into the pieces' true start bits k (a
// serial step over one bit per piece) and hands them to step k + 1. Step 8
// only takes the start bits 7. Then `finish` sums the block's polynomial.
#pragma once

#include <cstddef>
#include <cstdint>

// The blocks the drivers hand the kernels: this long, and on R's thread,
// where the kernels have them, short blocks for what a run leaves after its
// whole blocks.
constexpr std::size_t fast_block_bytes = 4096;
constexpr std::size_t short_block_bytes = 1024;
constexpr std::size_t shortest_block_bytes = 512;

// Scratch per block, 64-byte aligned, that any kernel may use as it likes
// between `prepare` and `finish`.
constexpr std::size_t block_scratch_words = 6 * fast_block_bytes / 8;

// The polynomial part of the bit-plane kernels is summed over groups of
// this many positions; within a group every 16-bit partial sum stays exact
// in 32 bits.
constexpr std::size_t poly_group = 512;

struct poly_tables {
  // P^(poly_group - i) for position i of a group, split into four signed
  // 16-bit pieces (piece p weighs 2^(16 p)); a group of r < poly_group
  // positions uses the last r entries.
  alignas(32) std::int16_t pieces[2][4][poly_group];
  // The same powers whole: powers[lane][poly_group - r] is P^r.
  std::uint64_t powers[2][poly_group + 1];
};

// Doubles' patterns (stream.h), least significant byte first, into `to`:
// what the drivers feed the kernels for a run of doubles.
void normalise_doubles(const unsigned char* from, std::size_t count, unsigned char* to);

// The serial step between pieces for one bit: pieces in order, the first
// starting from `start_bit`, each flipping the bit where `flips` says so.
// `mask` gets the pieces that start from 1, `end_bit` the bit after them.
inline void join_plane(unsigned start_bit, unsigned flips, std::size_t width,
                       unsigned* mask, unsigned* end_bit) {
  // Piece s starts from start_bit XOR the flips of the pieces before it: a
  // running parity over the bits of `flips`, shifted up by one.
  const unsigned all = width >= 32 ? ~0u : (1u << width) - 1u;
  unsigned running = flips & all;
  running ^= running << 1;
  running ^= running << 2;
  running ^= running << 4;
  running ^= running << 8;
  running ^= running << 16;
  const unsigned start = (start_bit & 1u) ? all : 0u;
  *mask = ((running << 1) ^ start) & all;
  *end_bit = (start_bit ^ (running >> (width - 1))) & 1u;
}

// One block's steps, for blocks of `bytes` bytes (0: the set has none of
// that size).
struct block_steps {
  std::size_t bytes;
  void (*prepare)(const unsigned char* bytes, std::uint64_t* scratch);
  // Step k for both lanes: `start_mask[lane]` has bit s set where piece s
  // truly starts with bit k - 1 set (ignored at k = 0); `flips[lane]` gets
  // bit s set where piece s ends with bit k flipped (not set at k = 8).
  void (*resolve)(int k, std::uint64_t* scratch, const unsigned start_mask[2],
                  unsigned flips[2]);
  // sum_i P^(B - i) d_i over the block's B bytes, for both lanes.
  void (*finish)(const unsigned char* bytes, std::uint64_t* scratch,
                 const poly_tables& tables, std::uint64_t sums[2]);
  // Where not null: prepare, the nine steps joined by join_plane() from the
  // lanes' low bytes `start_low`, and finish, in one call, as one thread
  // runs a block. The pool runs the steps one by one, as its stages.
  void (*whole)(const unsigned char* bytes, std::uint64_t* scratch,
                const unsigned start_low[2], std::uint64_t sums[2]);
};

struct block_kernels {
  std::size_t width;  // pieces per block, at most 32: one bit each in a mask
  block_steps block;  // blocks of fast_block_bytes
  // Blocks of short_block_bytes and of shortest_block_bytes, with the same
  // width, where the set has them: on R's thread they take, longest first,
  // what is left of a run after its whole blocks, and runs too short for
  // one (a data frame's column of a few hundred numbers). The pool takes
  // only whole blocks.
  block_steps short_blocks[2];
  // Exactly normalise_doubles(), perhaps faster.
  void (*normalise)(const unsigned char* from, std::size_t count, unsigned char* to);
  // The set's name for options(dravelkin.simd), and whether it beats the
  // serial step on one thread: the registry (kernel-sets.cpp) fills these
  // in from its row; a kernel file gives only the fields above.
  const char* name = nullptr;
  bool beats_serial = false;
};

// The x86 kernel files build as empty elsewhere.
#if defined(__x86_64__) || defined(_M_X64)
#define DRAVELKIN_X86_KERNELS 1
#else
#define DRAVELKIN_X86_KERNELS 0
#endif

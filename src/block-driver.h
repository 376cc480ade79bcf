// What the one-thread and the threaded drivers of the fast feed share.
// R-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel-table.h"
#include "stream.h"

// A block fed by one thread at a time fits in the first-level cache with
// its planes: 4 KB of bytes, 20 KB of planes.
constexpr std::size_t single_block_bytes = 4096;

// Where one block's planes live: the byte planes, and each lane's low-byte
// planes and running-product planes, each 8 * 64 * width * nv bits.
struct block_scratch {
  std::uint64_t* byte_planes;
  std::uint64_t* const low[2];
  std::uint64_t* const product[2];
};

const poly_tables& feed_tables();

// P^n of lane 0 or 1.
std::uint64_t lane_power(int lane, std::uint64_t n);

// The serial step between pieces for one plane: stripes in order, the
// first starting from `start_bit`, each flipping the bit by its parity.
// `mask` gets the stripes that start from 1, `end_bit` the bit after them.
void join_plane(unsigned start_bit, unsigned parity, std::size_t width, unsigned* mask,
                unsigned* end_bit);

// One whole block of 64 * width * nv bytes from `state`, on this thread.
void run_block(const block_kernels& kernels, const unsigned char* bytes, std::size_t nv,
               const block_scratch& scratch, hash_state& state);

// Doubles' patterns, least significant byte first, into `to`.
void normalise_doubles(const unsigned char* from, std::size_t count, unsigned char* to);

// What the one-thread and the threaded drivers of the fast feed share.
// R-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block-kernels.h"
#include "stream.h"

const poly_tables& feed_tables();

// P^n of lane 0 or 1.
std::uint64_t lane_power(int lane, std::uint64_t n);

// P^fast_block_bytes of each lane: what a block's start state is
// multiplied by.
const std::uint64_t* block_powers();

// `value` as four signed 16-bit pieces, piece p weighing 2^(16 p): the
// operands of the kernels' 16-bit multiply-adds.
void signed_pieces(std::uint64_t value, std::int16_t pieces[4]);

// The serial step between pieces for one bit: pieces in order, the first
// starting from `start_bit`, each flipping the bit where `flips` says so.
// `mask` gets the pieces that start from 1, `end_bit` the bit after them.
void join_plane(unsigned start_bit, unsigned flips, std::size_t width, unsigned* mask,
                unsigned* end_bit);

// One whole block of fast_block_bytes from `state`, on this thread.
void run_block(const block_kernels& kernels, const unsigned char* bytes, std::uint64_t* scratch,
               hash_state& state);

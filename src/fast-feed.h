// A second way to feed a long run of bytes, bit for bit the same as
// feed_bytes() (stream.h) from every start state, but not one byte after
// the other: each lane's chain splits into a part that depends only on the
// low byte of the state and a polynomial in the multiplier.
//
// Take one lane, odd multiplier P, state h and byte b. The byte meets only
// the low 8 bits of h, so with l = h mod 256, h ^ b = h + d where
// d = (l ^ b) - l = b - 2 (b & l), a number in -255..255 that depends on l
// and b alone. Then h' = P h + P d, and after n bytes
//     h_n = P^n h_0 + sum_{i<n} P^(n-i) d_i   (mod 2^64):
// a sum of independent terms with small coefficients, which vectorises
// (16-bit pieces of each power of P times d, added in 32 bits) and splits
// into blocks that any thread can sum on its own.
//
// What stays a chain is the low byte: l' = ((l ^ b) P) mod 256. Write
// y = l ^ b. Because P is odd, bit k of (P y) mod 256 is y_k XOR g_k, where
// g_k (bit k of P times the low k bits of y) depends on bits below k only.
// So bit k of the low byte obeys l'_k = l_k ^ t_k with t_k = b_k ^ g_k:
// once bit planes 0..k-1 of the low bytes are known at every position,
// plane k is a running parity of terms already known. A 64-bit word holds
// 64 positions of one plane: its running parity takes six shift-XORs, and
// the parity carries from word to word. Planes are computed one after the
// other; P y comes up plane by plane as a sum of shifted copies of y (the
// set bits of P's low byte) with carries, in bit-sliced form.
//
// Pieces of the stream (SIMD lanes, blocks, threads) each compute a plane
// as if they started from a 0 bit; their true starting bits then follow in
// order from one bit per piece (a tiny serial step per plane), and a piece
// that started from 1 flips its whole plane before the next plane uses it.
//
// The same bottom-up order works on whole bytes: a piece run from a start
// whose bits below k are right has every bit below k right all along, and
// its bit k flips between start and end by an amount that does not depend
// on the start's bit k. The AVX2 kernels (kernels-avx2.cpp) run 32 pieces
// side by side this way, a table lookup per nibble, instead of planes.
//
// Nothing here includes R. The serial step in stream.h stays the
// definition: short runs use it, and the tests check this against it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block-kernels.h"
#include "stream.h"

// Runs shorter than this are fed byte by byte: the kernels take whole
// blocks, short ones where they have them.
inline std::size_t fast_feed_minimum(const block_kernels& kernels) {
  std::size_t minimum = fast_block_bytes;
  for (const block_steps& short_block : kernels.short_blocks) {
    if (short_block.bytes != 0 && short_block.bytes < minimum)
      minimum = short_block.bytes;
  }
  return minimum;
}

// Exactly feed_bytes(state, data, n), on one thread.
void feed_bytes_fast(hash_state& state, const void* data, std::size_t n,
                     const block_kernels& kernels);

// Exactly feed_double_run(state, data, count), on one thread: each block
// is normalised into a buffer and fed from there.
void feed_doubles_fast(hash_state& state, const void* data, std::size_t count,
                       const block_kernels& kernels);

// The same with up to `threads` threads (thread-pool.h), R's thread
// taking part, for as much of the run as the threads take: whole stretches
// of a few blocks, none where the run is too short for two or no thread
// can be started (threads <= 1, a forked child). Returns how many bytes
// (doubles) it fed, and sets *used to the threads it handed them to (0 if
// none); the caller feeds the rest (feed-route.h).
std::size_t feed_bytes_on_pool(hash_state& state, const void* data, std::size_t n,
                               const block_kernels& kernels, unsigned threads,
                               unsigned* used);
std::size_t feed_doubles_on_pool(hash_state& state, const void* data, std::size_t count,
                                 const block_kernels& kernels, unsigned threads,
                                 unsigned* used);

// A run on the pool whose bytes only R's thread can read (an ALTREP
// vector's region reads): R's thread fills a ring of regions, and the
// workers digest each region as soon as it is filled, while R's thread
// fills the next. The ring is `ring_regions` (2 to 8) regions of
// `region_stretches` whole stretches, which streamed_region_stretches()
// gives for a ring of `ring_bytes`; the run is `stretches` stretches from
// `state`, on up to `threads` threads (*used: how many it takes).
// open_streamed_run() opens a pool call, as open_call() in
// thread-pool.h, and returns null where no thread can be started (one
// thread, a forked child, or a streamed run already open). Then, region
// by region in order, streamed_region() answers where region k goes,
// once that slot's last region is digested (this thread digests
// meanwhile what is filled), and streamed_region_filled() hands over its
// `stretches` (the region's, fewer only for the last). Whatever happens
// the call must be closed: close_streamed_run(run, &state) once every
// stretch is filled, which feeds them into `state`; close_streamed_run(run,
// nullptr) to leave it, as on a jump, which returns once every worker has
// left the call. Neither touches R.
struct streamed_run;
constexpr std::size_t streamed_stretch_bytes = 3 * fast_block_bytes;
// Memory for a ring of `bytes`, on a cache line, kept between calls with
// the runs' memory: made fresh at every digest, its pages were faulted in
// anew each time, which cost more than digesting a short sequence. Null
// where it cannot be made, and while a streamed run is open: only that run
// writes its ring, and a digest that R code runs meanwhile (which cannot
// open a run of its own) must leave it alone.
unsigned char* streamed_ring(std::size_t bytes);
std::size_t streamed_region_stretches(std::size_t ring_bytes, std::size_t regions);
streamed_run* open_streamed_run(const hash_state& state, unsigned char* ring,
                                std::size_t ring_regions, std::size_t region_stretches,
                                std::size_t stretches, bool doubles,
                                const block_kernels& kernels, unsigned threads,
                                unsigned* used);
unsigned char* streamed_region(streamed_run* run, std::size_t region);
void streamed_region_filled(streamed_run* run, std::size_t region, std::size_t stretches);
void close_streamed_run(streamed_run* run, hash_state* state);

// Makes, once, what the fast feed keeps in function-local statics (the
// tables of powers, each usable set's row tables, the registry of sets) by
// running each set's kernels on R's thread, for the library's load. A
// static is made under a lock that its maker holds until done: made during
// a digest, a signal's handler that digests too (SIGUSR1's .Last) would
// wait for it forever on the same thread.
void prepare_fast_feed();

// Stops the pool's threads and frees the runs' memory, for the library's
// unload; a later threaded run starts them again.
void stop_fast_feed_threads();

// Which way a run of a value's elements is fed: the serial step (stream.h),
// the fast feed on R's thread alone, or the fast feed on the thread pool
// (fast-feed.h). The choice is made here and nowhere else, once per
// vector, from the run's length and the settings in effect; the walks in
// hash.cpp ask route_for() and then feed every piece of the vector the way
// it says. R-free.
#pragma once

#include <cstddef>

#include "block-kernels.h"
#include "run-settings.h"
#include "stream.h"

// Runs shorter than a short block do not read the settings: the lookup
// costs about what a block saves. They take the serial step, unless the
// digest has read the settings already for a longer run, and they are long
// enough for the kernels' shortest blocks. Up to fast_route_minimum, a run
// is fed on R's thread, and only the instruction set (and
// options(dravelkin.verbose)) is read for it: below that length, handing a
// run to the pool costs more than it saves (bench/results/), and the
// thread settings cost a few system calls.
constexpr std::size_t kernel_route_minimum = short_block_bytes;
constexpr std::size_t fast_route_minimum = std::size_t{1} << 18;

enum class feed_way { serial_step, fast_feed, pool };

struct feed_route {
  feed_way way;
  // Threads of the pool, R's own included; 1 for the other ways.
  unsigned threads;
  // The kernels of the fast feed and the pool; null for the serial step.
  const block_kernels* kernels;
  // How R's thread feeds what it feeds itself: the whole run on the first
  // two ways, and on the pool what the threads leave (the end of a run
  // shorter than a stretch, or all of it where no thread can be started).
  // True: the fast feed, which the pool's kernels take where on one thread
  // they beat the serial step on a run this long; false: the serial step.
  bool rest_on_kernels;
};

constexpr feed_route serial_route = {feed_way::serial_step, 1, nullptr, false};

// How a run of `bytes` bytes is fed under `settings`, whose threads are
// read only for runs of fast_route_minimum and more. From what the
// kernels cost on this CPU (kernel-sets.h): on one thread, the fast feed
// where the time these costs give for the run beats the serial step's by a
// margin, else the serial step; from fast_route_minimum, the pool where
// there are threads enough for it to beat one thread (2 where the kernels
// beat the serial step on one thread, more where they are slower).
// Settings without kernels keep the serial step.
feed_route route_for(const run_settings& settings, std::size_t bytes);

// What the pieces of a vector actually took, for its report: a piece too
// short for the pool's stretches stays on R's thread, whatever the route.
struct feed_taken {
  // The most threads that a pool call of the vector was handed, R's own
  // included; 0 where no piece went to the pool.
  unsigned pool_threads = 0;
  // Whether R's thread fed any of it with the kernels.
  bool kernels = false;
};

// Feed a piece of the vector the route was chosen for, exactly as
// feed_bytes() and feed_double_run() of stream.h would, and note in
// `taken` how.
void feed_bytes_routed(hash_state& state, const feed_route& route, const void* data,
                       std::size_t n, feed_taken& taken);
void feed_doubles_routed(hash_state& state, const feed_route& route, const void* data,
                         std::size_t count, feed_taken& taken);

// The way and threads a vector took, as its report gives them.
feed_way way_taken(const feed_taken& taken);

// The route's name for options(dravelkin.verbose): "serial step",
// "fast feed" or "pool".
const char* feed_way_name(feed_way way);

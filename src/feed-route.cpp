#include "feed-route.h"

#include <cmath>

#include "fast-feed.h"
#include "kernel-sets.h"

namespace {

// A way is taken only where its time, as the kernels' costs give it, is
// below the serial step's (or one thread's) by this factor: costs measured
// in one process are a few percent off those of another.
constexpr double route_margin = 1.05;

// What each of the pool's threads gets done, at least, as a share of one
// thread on the fast feed: the pool runs each block's steps one at a time,
// and its threads wait on each other. On 64 MB, 0.87 at 2 threads and 0.73
// at 4 on AMD's Zen 3, 0.68 to 0.77 at 7 on Zen 1. It decides only for
// kernels slower than the serial step on one thread (any share above 0.53
// puts the others on the pool from 2 threads).
constexpr double pool_share = 0.7;

// The time of the fast feed on one thread for a run of `bytes` bytes, in
// bytes of the serial step: its call, its blocks, longest first, and the
// end that no block fits, which it feeds serially (all of a run shorter
// than its shortest block).
double fast_feed_time(const block_kernels& kernels, const kernel_costs& costs,
                      std::size_t bytes) {
  if (bytes < fast_feed_minimum(kernels)) return static_cast<double>(bytes);
  double time = costs.call;
  std::size_t rest = bytes;
  time += static_cast<double>(rest / fast_block_bytes) * costs.block[0];
  rest %= fast_block_bytes;
  for (int i = 0; i < 2; ++i) {
    const std::size_t size = kernels.short_blocks[i].bytes;
    if (size == 0) continue;
    time += static_cast<double>(rest / size) * costs.block[1 + i];
    rest %= size;
  }
  return time + static_cast<double>(rest);
}

bool fast_feed_pays(const block_kernels& kernels, const kernel_costs& costs,
                    std::size_t bytes) {
  return route_margin * fast_feed_time(kernels, costs, bytes) <=
         static_cast<double>(bytes);
}

// The fewest threads on which the pool beats the faster of the serial step
// and the fast feed on one thread, on long runs (where a call's cost is
// nothing beside the blocks'): t threads do t * pool_share of what one
// thread on the kernels does.
unsigned pool_minimum_threads(const kernel_costs& costs) {
  const double block = costs.block[0];
  if (block <= 0) return 2;
  const double speed = static_cast<double>(fast_block_bytes) / block;
  const double one_thread = speed > 1 ? speed : 1;
  const double needed = route_margin * one_thread / (pool_share * speed);
  if (needed > 64) return 0;
  const unsigned threads = static_cast<unsigned>(std::ceil(needed));
  return threads < 2 ? 2 : threads;
}

}  // namespace

feed_route route_for(const run_settings& settings, std::size_t bytes) {
  const block_kernels* kernels = settings.kernels;
  if (bytes < shortest_block_bytes || kernels == nullptr) return serial_route;
  const kernel_costs& costs = costs_on_this_cpu(*kernels);
  const bool one_thread_pays = fast_feed_pays(*kernels, costs, bytes);
  if (bytes >= fast_route_minimum) {
    const unsigned pool_minimum = pool_minimum_threads(costs);
    if (pool_minimum != 0 && settings.threads >= pool_minimum) {
      return {feed_way::pool, settings.threads, kernels, one_thread_pays};
    }
  }
  if (one_thread_pays) return {feed_way::fast_feed, 1, kernels, true};
  return serial_route;
}

namespace {

// The three ways to feed one kind of element, `unit` bytes each.
struct element_feeders {
  std::size_t unit;
  void (*serial)(hash_state&, const void*, std::size_t);
  void (*fast)(hash_state&, const void*, std::size_t, const block_kernels&);
  std::size_t (*on_pool)(hash_state&, const void*, std::size_t, const block_kernels&,
                         unsigned, unsigned*);
};

const element_feeders byte_feeders = {1, feed_bytes, feed_bytes_fast, feed_bytes_on_pool};
const element_feeders double_feeders = {8, feed_double_run, feed_doubles_fast,
                                        feed_doubles_on_pool};

// The pool takes what it can; this thread feeds the rest, which on the
// other two ways is the whole run.
void feed_routed(hash_state& state, const feed_route& route, const void* data,
                 std::size_t count, const element_feeders& feeders, feed_taken& taken) {
  const unsigned char* elements = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  if (route.way == feed_way::pool) {
    unsigned threads = 0;
    done =
        feeders.on_pool(state, elements, count, *route.kernels, route.threads, &threads);
    if (done != 0 && threads > taken.pool_threads) taken.pool_threads = threads;
  }
  if (done == count) return;
  if (route.rest_on_kernels) {
    feeders.fast(state, elements + feeders.unit * done, count - done, *route.kernels);
    // The fast feed leaves a run shorter than its shortest block to the
    // serial step.
    if (feeders.unit * (count - done) >= fast_feed_minimum(*route.kernels))
      taken.kernels = true;
  } else {
    feeders.serial(state, elements + feeders.unit * done, count - done);
  }
}

}  // namespace

void feed_bytes_routed(hash_state& state, const feed_route& route, const void* data,
                       std::size_t n, feed_taken& taken) {
  feed_routed(state, route, data, n, byte_feeders, taken);
}

void feed_doubles_routed(hash_state& state, const feed_route& route, const void* data,
                         std::size_t count, feed_taken& taken) {
  feed_routed(state, route, data, count, double_feeders, taken);
}

feed_way way_taken(const feed_taken& taken) {
  if (taken.pool_threads > 1) return feed_way::pool;
  return taken.kernels ? feed_way::fast_feed : feed_way::serial_step;
}

const char* feed_way_name(feed_way way) {
  switch (way) {
    case feed_way::serial_step:
      return "serial step";
    case feed_way::fast_feed:
      return "fast feed";
    case feed_way::pool:
      return "pool";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

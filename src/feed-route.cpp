#include "feed-route.h"

#include "fast-feed.h"

feed_route route_for(const run_settings& settings, std::size_t bytes) {
  const block_kernels* kernels = settings.kernels;
  if (bytes < shortest_block_bytes || kernels == nullptr) return serial_route;
  const unsigned pool_minimum = kernels->beats_serial ? 2 : 3;
  if (bytes >= fast_route_minimum && settings.threads >= pool_minimum) {
    return {feed_way::pool, settings.threads, kernels, kernels->beats_serial};
  }
  if (kernels->beats_serial) return {feed_way::fast_feed, 1, kernels, true};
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
  return "";
}

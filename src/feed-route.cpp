#include "feed-route.h"

#include "fast-feed.h"

feed_route route_for(const run_settings& settings, std::size_t bytes) {
  const block_kernels* kernels = settings.kernels;
  if (bytes < fast_route_minimum || kernels == nullptr) return serial_route;
  const unsigned pool_minimum = kernels->beats_serial ? 2 : 3;
  if (settings.threads >= pool_minimum) {
    return {feed_way::pool, settings.threads, kernels, kernels->beats_serial};
  }
  if (kernels->beats_serial) return {feed_way::fast_feed, 1, kernels, true};
  return serial_route;
}

void feed_bytes_routed(hash_state& state, const feed_route& route, const void* data,
                       std::size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  switch (route.way) {
    case feed_way::serial_step:
      feed_bytes(state, bytes, n);
      return;
    case feed_way::fast_feed:
      feed_bytes_fast(state, bytes, n, *route.kernels);
      return;
    case feed_way::pool:
      done = feed_bytes_on_pool(state, bytes, n, *route.kernels, route.threads);
      break;
  }
  if (route.rest_on_kernels) {
    feed_bytes_fast(state, bytes + done, n - done, *route.kernels);
  } else {
    feed_bytes(state, bytes + done, n - done);
  }
}

void feed_doubles_routed(hash_state& state, const feed_route& route, const void* data,
                         std::size_t count) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  switch (route.way) {
    case feed_way::serial_step:
      feed_double_run(state, bytes, count);
      return;
    case feed_way::fast_feed:
      feed_doubles_fast(state, bytes, count, *route.kernels);
      return;
    case feed_way::pool:
      done = feed_doubles_on_pool(state, bytes, count, *route.kernels, route.threads);
      break;
  }
  if (route.rest_on_kernels) {
    feed_doubles_fast(state, bytes + 8 * done, count - done, *route.kernels);
  } else {
    feed_double_run(state, bytes + 8 * done, count - done);
  }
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

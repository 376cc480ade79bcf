// A driver of the fast feed without R: random runs from random start
// states, fed by every instruction set this CPU runs, on one thread and on
// the pool, against the serial step of stream.h, and each instruction
// set's normaliser of doubles against the portable one. Exits 1 on the
// first difference. Built by tools/threadcheck.sh under ThreadSanitizer; any
// compiler can build it with the R-free sources (tools/cross-check.sh does,
// for other architectures):
//   c++ -O2 -Isrc tools/feed-check.cpp src/fast-feed.cpp
//     src/thread-pool.cpp src/feed-route.cpp src/kernel-sets.cpp src/kernels-*.cpp
//     -pthread
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "aligned-new.h"
#include "fast-feed.h"
#include "feed-route.h"
#include "kernel-sets.h"

namespace {

std::mt19937_64 generator(20261220);

bool same(const hash_state& a, const hash_state& b) {
  return a.h1 == b.h1 && a.h2 == b.h2;
}

// Lengths around a short block (1 KB) and a few of them, a block (4 KB), a
// stretch of the threaded feed (12 KB) and a turn of its ring of 256
// stretches (3 MB), and anywhere below a few megabytes.
constexpr std::size_t stretch = 3 * 4096;
constexpr std::size_t ring = 256 * stretch;
std::size_t random_length() {
  const std::size_t near = generator() % 130;
  switch (generator() % 8) {
    case 0:
    case 1:
      return 4096 * (1 + generator() % 8) + near - 65;
    case 2:
    case 3:
      return stretch * (2 + generator() % 40) + near - 65;
    case 4:
      return ring * (1 + generator() % 2) + stretch * (generator() % 3) + near - 65;
    case 5:
      return shortest_block_bytes * (1 + generator() % 14) + near - 65;
    default:
      return generator() % (3 << 20);
  }
}

// Doubles whose patterns are not their bits, and neighbours that are:
// NA (also with other high bits), NaNs, zeros of both signs, infinities,
// and numbers with NA's low word.
const std::uint64_t specials[] = {0x7ff00000000007a2ULL,
                                  0xfff00001000007a2ULL,
                                  0x7ff8000000000000ULL,
                                  0xfff8000000000001ULL,
                                  0x7ff0000000000001ULL,
                                  0x8000000000000000ULL,
                                  0,
                                  0x7ff0000000000000ULL,
                                  0xfff0000000000000ULL,
                                  0x00000000000007a2ULL,
                                  0x3ff00000000007a2ULL,
                                  0x0000000000000001ULL};
constexpr std::size_t special_count = sizeof specials / sizeof specials[0];

// Each kernel's normaliser against the portable one, every special value
// at every place in runs of 0 to 37 doubles (two runs of 16 and what is left).
bool normalisers_agree(const block_kernels& kernels) {
  for (std::size_t count = 0; count <= 37; ++count) {
    for (std::size_t at = 0; at < count; ++at) {
      for (std::uint64_t special : specials) {
        std::vector<std::uint64_t> from(count);
        for (auto& value : from) value = generator();
        from[at] = special;
        std::vector<unsigned char> expected(8 * count + 1, 0xa5),
            got(8 * count + 1, 0xa5);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(from.data());
        normalise_doubles(bytes, count, expected.data());
        kernels.normalise(bytes, count, got.data());
        if (expected != got) {
          std::printf("normalised doubles differ: %s, %zu doubles, %016llx at %zu\n",
                      kernels.name, count, static_cast<unsigned long long>(special), at);
          return false;
        }
      }
    }
  }
  return true;
}

// What the pool and the rounds' memory are made with must really start on
// a cache line, which operator new before C++17 does not promise.
struct alignas(64) cache_line_member {
  unsigned char bytes[200];
};

bool aligned_allocations() {
  std::vector<cache_line_member*> made;
  std::vector<std::uint64_t*> arrays;
  bool all = true;
  for (int i = 0; i < 32; ++i) {
    made.push_back(new_aligned<cache_line_member>());
    arrays.push_back(new_aligned_array<std::uint64_t>(1 + generator() % 1000, 64));
    all = all && made.back() != nullptr && arrays.back() != nullptr &&
          reinterpret_cast<std::uintptr_t>(made.back()) % 64 == 0 &&
          reinterpret_cast<std::uintptr_t>(arrays.back()) % 64 == 0;
  }
  for (auto* object : made) delete_aligned(object);
  for (auto* array : arrays) delete_aligned_array(array);
  if (!all) std::printf("an aligned allocation is not on 64 bytes\n");
  return all;
}

// A streamed run as R's thread drives one: the ring's regions filled in
// order from `bytes` (the stretches' part of them), each once its slot is
// free, then the call closed; or left after `leave_after` regions, as a
// jump would, the state untouched. Answers whether the state fed is the
// serial step's (left: whether a later run in memory still is).
bool streamed_run_agrees(const block_kernels& kernels, unsigned threads,
                         const std::vector<unsigned char>& bytes, std::size_t regions,
                         std::size_t region_stretches, bool doubles,
                         std::size_t leave_after) {
  const std::size_t stretches = bytes.size() / streamed_stretch_bytes;
  std::vector<unsigned char> ring(regions * region_stretches * streamed_stretch_bytes);
  const hash_state start = {generator(), generator()};
  unsigned used = 0;
  streamed_run* run = open_streamed_run(start, ring.data(), regions, region_stretches,
                                        stretches, doubles, kernels, threads, &used);
  hash_state serial = start;
  if (doubles) {
    feed_double_run(serial, bytes.data(), stretches * streamed_stretch_bytes / 8);
  } else {
    feed_bytes(serial, bytes.data(), stretches * streamed_stretch_bytes);
  }
  if (run == nullptr) return threads <= 1 || stretches < 2;
  std::size_t given = 0;
  for (std::size_t region = 0; given < stretches; ++region) {
    if (region == leave_after) {
      close_streamed_run(run, nullptr);
      hash_state again = start;
      feed_taken taken;
      const feed_route pool = {feed_way::pool, threads, &kernels, kernels.beats_serial};
      feed_bytes_routed(again, pool, bytes.data(), stretches * streamed_stretch_bytes,
                        taken);
      hash_state plain = start;
      feed_bytes(plain, bytes.data(), stretches * streamed_stretch_bytes);
      return same(again, plain);
    }
    const std::size_t left = stretches - given;
    const std::size_t count = left < region_stretches ? left : region_stretches;
    unsigned char* into = streamed_region(run, region);
    std::memcpy(into, bytes.data() + given * streamed_stretch_bytes,
                count * streamed_stretch_bytes);
    streamed_region_filled(run, region, count);
    given += count;
  }
  hash_state fed = start;
  close_streamed_run(run, &fed);
  return same(fed, serial);
}

}  // namespace

// As R's SIGPIPE handler does, the handler leaves the thread it runs on by
// a jump, from wherever that thread is.
sigjmp_buf jump_target;
volatile sig_atomic_t jumps = 0;
std::atomic<bool> sender_done{false};
extern "C" void jump_away(int) {
  ++jumps;
  siglongjmp(jump_target, 1);
}

// How many signals to send, and a run's time on the pool in nanoseconds:
// each signal comes at a random moment of about one run, so that runs are
// cut at every point, however slow the build (ThreadSanitizer, emulation).
struct signal_plan {
  int count;
  long run_ns;
};

extern "C" void* send_signals(void* argument) {
  const signal_plan plan = *static_cast<signal_plan*>(argument);
  for (int i = 0; i < plan.count; ++i) {
    const long ns =
        plan.run_ns / 4 + static_cast<long>(generator() % (3 * plan.run_ns / 2 + 1));
    const struct timespec pause = {ns / 1000000000L, ns % 1000000000L};
    nanosleep(&pause, nullptr);
    kill(getpid(), SIGPIPE);
  }
  sender_done.store(true);
  return nullptr;
}

long nanoseconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

// Signals sent to the process while the pool feeds runs; after each jump
// the next run on the pool must come out right. Signals that come while
// one is held back merge into one, so there are fewer jumps than signals.
bool survives_signals(const block_kernels& kernels, int signals) {
  const std::size_t n = 8 * ring;
  std::vector<unsigned char> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(generator());
  hash_state serial = {1, 2};
  feed_bytes(serial, bytes.data(), n);
  struct sigaction action = {};
  action.sa_handler = jump_away;
  sigaction(SIGPIPE, &action, nullptr);
  // Only this thread takes the signals, as only R's thread does in R.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const feed_route pool = {feed_way::pool, 4, &kernels, kernels.beats_serial};
  // One run timed before any signal; a slow build gets fewer signals, so
  // that the check stays within seconds.
  const long started = nanoseconds_now();
  {
    hash_state fast = {1, 2};
    feed_taken taken;
    feed_bytes_routed(fast, pool, bytes.data(), n, taken);
    if (!same(serial, fast)) return false;
  }
  const long run_ns = nanoseconds_now() - started + 1;
  signal_plan plan = {run_ns > 20000000L ? signals / 2 : signals, run_ns};
  pthread_t sender;
  pthread_create(&sender, nullptr, send_signals, &plan);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  bool right = true;
  volatile int runs = 0;
  while (!sender_done.load()) {
    if (sigsetjmp(jump_target, 1) == 0) {
      hash_state fast = {1, 2};
      feed_taken taken;
      feed_bytes_routed(fast, pool, bytes.data(), n, taken);
      runs = runs + 1;
      // A run that the signal did not interrupt must be right too.
      if (!same(serial, fast)) right = false;
    }
  }
  pthread_join(sender, nullptr);
  hash_state fast = {1, 2};
  feed_taken taken;
  feed_bytes_routed(fast, pool, bytes.data(), n, taken);
  if (!same(serial, fast)) right = false;
  signal(SIGPIPE, SIG_DFL);
  std::printf("%d signals during %d runs on the pool: %s\n", static_cast<int>(jumps),
              static_cast<int>(runs), right ? "every run right" : "a run went wrong");
  return right && jumps > 0;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::size_t count;
  const block_kernels* const* all = usable_kernel_sets(&count);
  long cases = 0;
  if (!aligned_allocations()) return 1;
  for (std::size_t k = 0; k < count; ++k) {
    if (!normalisers_agree(*all[k])) return 1;
    for (unsigned threads = 1; threads <= 8; ++threads) {
      for (int round = 0; round < rounds; ++round) {
        const std::size_t n = random_length();
        std::vector<unsigned char> bytes(n + 1);
        const int fill = static_cast<int>(generator() % 4);
        for (std::size_t i = 0; i < n; ++i) {
          bytes[i] = fill == 0   ? 0
                     : fill == 1 ? 0xff
                                 : static_cast<unsigned char>(generator());
        }
        const hash_state start = {generator(), generator()};
        // The pool whatever the length, which the library's routes only
        // take for long runs: the short ones test the pool's edges. With
        // one thread no pool starts and the whole run is the rest.
        const feed_route pool = {feed_way::pool, threads, all[k], all[k]->beats_serial};
        hash_state serial = start;
        hash_state fast = start;
        feed_bytes(serial, bytes.data(), n);
        feed_taken taken;
        feed_bytes_routed(fast, pool, bytes.data(), n, taken);
        ++cases;
        // As the library's unload does: the next threaded run starts anew.
        if (round % 7 == 6) stop_fast_feed_threads();
        if (!same(serial, fast)) {
          std::printf("bytes differ: %s, %u threads, %zu bytes\n", all[k]->name, threads,
                      n);
          return 1;
        }
        // One thread on the fast feed, which the threaded call leaves to
        // the serial step where these kernels are slower than it.
        fast = start;
        feed_bytes_fast(fast, bytes.data(), n, *all[k]);
        ++cases;
        if (!same(serial, fast)) {
          std::printf("bytes differ: %s, one thread, %zu bytes\n", all[k]->name, n);
          return 1;
        }
        // The same bytes as doubles, with special patterns among them.
        const std::size_t doubles = n / 8;
        for (std::size_t i = 0; i < doubles; ++i) {
          if (generator() % 16 == 0) {
            std::memcpy(bytes.data() + 8 * i, &specials[generator() % special_count], 8);
          }
        }
        serial = start;
        fast = start;
        feed_double_run(serial, bytes.data(), doubles);
        feed_doubles_routed(fast, pool, bytes.data(), doubles, taken);
        ++cases;
        if (!same(serial, fast)) {
          std::printf("doubles differ: %s, %u threads, %zu doubles\n", all[k]->name,
                      threads, doubles);
          return 1;
        }
      }
    }
  }
  // Streamed runs: rings of two to eight regions of one to a few
  // stretches, whole runs and runs left part-way.
  for (std::size_t k = 0; k < count; ++k) {
    for (int round = 0; round < rounds; ++round) {
      const unsigned threads = 2 + static_cast<unsigned>(generator() % 6);
      const std::size_t regions = 2 + generator() % 7;
      const std::size_t region_stretches = 1 + generator() % 5;
      const std::size_t n = streamed_stretch_bytes * (2 + generator() % 60);
      std::vector<unsigned char> bytes(n);
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(generator());
      const bool doubles = generator() % 2 == 0;
      if (doubles) {
        for (std::size_t i = 0; i < n / 8; i += 1 + generator() % 64)
          std::memcpy(bytes.data() + 8 * i, &specials[generator() % special_count], 8);
      }
      const std::size_t leave_after =
          generator() % 3 == 0 ? generator() % (n / streamed_stretch_bytes) : n;
      ++cases;
      if (!streamed_run_agrees(*all[k], threads, bytes, regions, region_stretches,
                               doubles, leave_after)) {
        std::printf("streamed run differs: %s, %u threads, %zu bytes, ring %zu x %zu%s\n",
                    all[k]->name, threads, n, regions, region_stretches,
                    leave_after < n ? ", left" : "");
        return 1;
      }
    }
  }
  if (!survives_signals(*all[0], 50)) return 1;
  std::printf("%ld cases, 0 differences\n", cases);
  return 0;
}

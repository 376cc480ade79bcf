#include "thread-pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DRAVELKIN_CPU_RELAX() _mm_pause()
#else
#define DRAVELKIN_CPU_RELAX() std::this_thread::yield()
#endif

// Each thread of a round (0 is the caller, 1 + w is worker w) has a share
// of the tasks, whose cursor packs the round's number, the share's end and
// its next task into one atomic word: a thread takes a task by moving the
// cursor on with a compare-and-swap, first in its own share (so that a task
// finds in its cache what the same task of the round before left), then in
// the share with the most left. A thread still looking at a finished round
// can never take a task of the next one, because the round's number is
// part of the word it must match.
constexpr std::uint64_t field_bits = 20;
constexpr std::uint64_t field_mask = (std::uint64_t{1} << field_bits) - 1;
constexpr std::size_t max_shares = 64;

struct alignas(64) share_cursor {
  std::atomic<std::uint64_t> word{0};
};

inline std::uint64_t pack_cursor(std::uint64_t round, std::uint64_t end, std::uint64_t next) {
  return (round << (2 * field_bits)) | (end << field_bits) | next;
}

struct thread_pool {
  pid_t owner = 0;
  // POSIX threads rather than std::thread: std::thread's per-function
  // templates would be exported from the library with default visibility.
  pthread_t workers[max_shares - 1];
  std::size_t worker_count = 0;

  // Sleeping workers wait here; the round's number is bumped under it.
  std::mutex mutex;
  std::condition_variable wake;
  // Workers spin on this word alone: what the caller writes for a round is
  // on other cache lines, so that writing it does not disturb them.
  alignas(64) std::atomic<std::uint64_t> generation{0};
  alignas(64) std::atomic<unsigned> helpers{0};  // how many workers take part in this round
  std::atomic<unsigned> shares{0};
  void (*task)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  share_cursor cursors[max_shares];
  alignas(64) std::atomic<std::size_t> done{0};
};

namespace {

// Rounds of one digest follow each other within microseconds; a worker
// that has seen no round for this long sleeps until the next one.
constexpr auto spin_time = std::chrono::microseconds(300);

bool take_from(thread_pool& pool, std::size_t share, std::uint64_t round, std::size_t* i) {
  std::atomic<std::uint64_t>& word = pool.cursors[share].word;
  std::uint64_t c = word.load(std::memory_order_acquire);
  for (;;) {
    if ((c >> (2 * field_bits)) != round) return false;
    const std::uint64_t next = c & field_mask;
    const std::uint64_t end = (c >> field_bits) & field_mask;
    if (next >= end) return false;
    if (word.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      *i = static_cast<std::size_t>(next);
      return true;
    }
  }
}

// The next task for thread `self` of the round, or false if none is left.
bool next_task(thread_pool& pool, unsigned self, std::uint64_t round, std::size_t* i) {
  const unsigned shares = pool.shares.load(std::memory_order_acquire);
  if (self < shares && take_from(pool, self, round, i)) return true;
  for (;;) {
    std::size_t best = shares;
    std::uint64_t most = 0;
    for (std::size_t s = 0; s < shares; ++s) {
      const std::uint64_t c = pool.cursors[s].word.load(std::memory_order_acquire);
      if ((c >> (2 * field_bits)) != round) continue;
      const std::uint64_t next = c & field_mask;
      const std::uint64_t end = (c >> field_bits) & field_mask;
      if (end > next && end - next > most) {
        most = end - next;
        best = s;
      }
    }
    if (best == shares) return false;
    if (take_from(pool, best, round, i)) return true;
  }
}

// Takes and runs tasks of round `round` until none is left. The task and
// its context cannot change while a task of the round is still untaken.
// Each thread reports what it ran once, when it finds nothing left: one
// write to the shared count per thread, not per task.
void take_tasks(thread_pool& pool, std::uint64_t round, unsigned self) {
  std::size_t i;
  std::size_t ran = 0;
  while (next_task(pool, self, round, &i)) {
    pool.task(pool.context, i);
    ++ran;
  }
  if (ran != 0) pool.done.fetch_add(ran, std::memory_order_acq_rel);
}

void worker_loop(thread_pool* pool, unsigned index) {
  std::uint64_t seen = pool->generation.load(std::memory_order_acquire);
  for (;;) {
    std::uint64_t now = pool->generation.load(std::memory_order_acquire);
    if (now == seen) {
      const auto until = std::chrono::steady_clock::now() + spin_time;
      unsigned spins = 0;
      while ((now = pool->generation.load(std::memory_order_acquire)) == seen) {
        DRAVELKIN_CPU_RELAX();
        if (++spins % 256 == 0 && std::chrono::steady_clock::now() > until) {
          std::unique_lock<std::mutex> lock(pool->mutex);
          pool->wake.wait(lock, [&] {
            return pool->generation.load(std::memory_order_acquire) != seen;
          });
          now = pool->generation.load(std::memory_order_acquire);
          break;
        }
      }
    }
    seen = now;
    if (index < pool->helpers.load(std::memory_order_acquire)) {
      take_tasks(*pool, seen & ((std::uint64_t{1} << (64 - 2 * field_bits)) - 1), index + 1);
    }
  }
}

struct worker_start {
  thread_pool* pool;
  unsigned index;
};

extern "C" void* start_worker(void* argument) {
  const worker_start start = *static_cast<worker_start*>(argument);
  delete static_cast<worker_start*>(argument);
  worker_loop(start.pool, start.index);
  return nullptr;
}

thread_pool* the_pool = nullptr;

}  // namespace

thread_pool* pool_for_this_process(unsigned threads) {
  if (the_pool == nullptr) {
    // Never freed: the workers live as long as the process, and a pool
    // destroyed at exit would have to stop threads that may be mid-wait.
    the_pool = new (std::nothrow) thread_pool;
    if (the_pool == nullptr) return nullptr;
    the_pool->owner = getpid();
  }
  if (the_pool->owner != getpid()) return nullptr;
  std::size_t wanted = threads > 1 ? threads - 1 : 0;
  if (wanted > max_shares - 1) wanted = max_shares - 1;
  while (the_pool->worker_count < wanted) {
    worker_start* start = new (std::nothrow)
        worker_start{the_pool, static_cast<unsigned>(the_pool->worker_count)};
    if (start == nullptr) break;
    if (pthread_create(&the_pool->workers[the_pool->worker_count], nullptr, start_worker, start) != 0) {
      delete start;
      break;
    }
    ++the_pool->worker_count;
  }
  return the_pool->worker_count == 0 ? nullptr : the_pool;
}

void run_round(thread_pool* pool, unsigned threads, std::size_t count,
               void (*task)(void* context, std::size_t i), void* context) {
  const std::size_t workers = pool->worker_count;
  std::size_t helpers = threads > 1 ? threads - 1 : 0;
  if (helpers > workers) helpers = workers;
  if (helpers + 1 > max_shares) helpers = max_shares - 1;
  const std::size_t shares = helpers + 1;
  const std::uint64_t generation = pool->generation.load(std::memory_order_relaxed) + 1;
  const std::uint64_t round = generation & ((std::uint64_t{1} << (64 - 2 * field_bits)) - 1);
  // Every task of the round before has run, so nothing reads these now.
  pool->task = task;
  pool->context = context;
  pool->done.store(0, std::memory_order_relaxed);
  pool->helpers.store(static_cast<unsigned>(helpers), std::memory_order_relaxed);
  pool->shares.store(static_cast<unsigned>(shares), std::memory_order_relaxed);
  for (std::size_t s = 0; s < shares; ++s) {
    pool->cursors[s].word.store(pack_cursor(round, count * (s + 1) / shares, count * s / shares),
                                std::memory_order_release);
  }
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->generation.store(generation, std::memory_order_release);
  }
  pool->wake.notify_all();
  take_tasks(*pool, round, 0);
  while (pool->done.load(std::memory_order_acquire) < count) DRAVELKIN_CPU_RELAX();
}

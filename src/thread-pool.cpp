#include "thread-pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "aligned-new.h"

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
constexpr std::uint64_t round_mask = (std::uint64_t{1} << (64 - 2 * field_bits)) - 1;
constexpr std::size_t max_shares = 64;

struct alignas(64) share_cursor {
  std::atomic<std::uint64_t> word{0};
};

inline std::uint64_t pack_cursor(std::uint64_t round, std::uint64_t end,
                                 std::uint64_t next) {
  return (round << (2 * field_bits)) | (end << field_bits) | next;
}

// One worker's line to the caller. The caller calls the worker to a round
// by writing the round's number into `call`, and wakes it on its own
// condition variable, so that a round wakes only its workers.
struct alignas(64) worker_slot {
  std::atomic<std::uint64_t> call{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool sleeping = false;  // under mutex
  bool stop = false;      // under mutex
  // POSIX threads rather than std::thread: std::thread's per-function
  // templates would be exported from the library with default visibility.
  pthread_t thread;
};

struct thread_pool {
  pid_t owner = 0;
  std::size_t worker_count = 0;
  // Written by the caller alone, between rounds.
  std::uint64_t generation = 0;
  alignas(64) std::atomic<unsigned> shares{0};
  void (*task)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  share_cursor cursors[max_shares];
  alignas(64) std::atomic<std::size_t> done{0};
  worker_slot workers[max_shares - 1];
};

namespace {

bool take_from(thread_pool& pool, std::size_t share, std::uint64_t round,
               std::size_t* i) {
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
// write to the pool's count of finished tasks per thread, not per task.
void take_tasks(thread_pool& pool, std::uint64_t round, unsigned self) {
  std::size_t i;
  std::size_t ran = 0;
  while (next_task(pool, self, round, &i)) {
    pool.task(pool.context, i);
    ++ran;
  }
  if (ran != 0) pool.done.fetch_add(ran, std::memory_order_acq_rel);
}

// Sleeps until the caller calls this worker to a round other than `seen`,
// and answers its call word, or 0 when the pool stops. Workers never spin
// for the next round: a round of 8 MB takes milliseconds, waking a worker
// tens of microseconds, and waiting 50 us awake for the next round of a
// digest measured no faster on 64 MB (2 and 7 threads) while it burnt CPU.
std::uint64_t wait_for_call(worker_slot& slot, std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(slot.mutex);
  slot.sleeping = true;
  slot.wake.wait(lock, [&] {
    return slot.stop || slot.call.load(std::memory_order_acquire) != seen;
  });
  slot.sleeping = false;
  return slot.stop ? 0 : slot.call.load(std::memory_order_acquire);
}

void worker_loop(thread_pool* pool, unsigned index) {
  worker_slot& slot = pool->workers[index];
  std::uint64_t seen = slot.call.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t call = wait_for_call(slot, seen);
    if (call == 0) return;
    seen = call;
    take_tasks(*pool, call, index + 1);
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

// Starts one more worker with every signal blocked: a thread inherits the
// mask of the thread that creates it, so the worker never runs a handler,
// not even before its first instruction.
bool start_one_worker(thread_pool& pool) {
  worker_start* start =
      new (std::nothrow) worker_start{&pool, static_cast<unsigned>(pool.worker_count)};
  if (start == nullptr) return false;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int failed = pthread_create(&pool.workers[pool.worker_count].thread, nullptr,
                                    start_worker, start);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failed != 0) {
    delete start;
    return false;
  }
  ++pool.worker_count;
  return true;
}

}  // namespace

thread_pool* pool_for_this_process(unsigned threads) {
  // A pool made before a fork belongs to the parent: its workers do not
  // exist here and its locks may have been held by them at the fork. Its
  // memory is left as it is.
  if (the_pool != nullptr && the_pool->owner != getpid()) the_pool = nullptr;
  if (the_pool == nullptr) {
    the_pool = new_aligned<thread_pool>();
    if (the_pool == nullptr) return nullptr;
    the_pool->owner = getpid();
  }
  std::size_t wanted = threads > 1 ? threads - 1 : 0;
  if (wanted > max_shares - 1) wanted = max_shares - 1;
  while (the_pool->worker_count < wanted && start_one_worker(*the_pool)) {
  }
  return the_pool->worker_count == 0 ? nullptr : the_pool;
}

void run_round(thread_pool* pool, unsigned threads, std::size_t count,
               void (*task)(void* context, std::size_t i), void* context) {
  const std::size_t workers = pool->worker_count;
  std::size_t helpers = threads > 1 ? threads - 1 : 0;
  if (helpers > workers) helpers = workers;
  const std::size_t shares = helpers + 1;
  // A call word of 0 means stop, so round 0 is skipped.
  if ((++pool->generation & round_mask) == 0) ++pool->generation;
  const std::uint64_t round = pool->generation & round_mask;
  // Every task of the round before has run, so nothing reads these now.
  pool->task = task;
  pool->context = context;
  pool->done.store(0, std::memory_order_relaxed);
  pool->shares.store(static_cast<unsigned>(shares), std::memory_order_relaxed);
  for (std::size_t s = 0; s < shares; ++s) {
    pool->cursors[s].word.store(
        pack_cursor(round, count * (s + 1) / shares, count * s / shares),
        std::memory_order_release);
  }
  for (std::size_t w = 0; w < helpers; ++w) {
    worker_slot& slot = pool->workers[w];
    slot.call.store(round, std::memory_order_release);
    // The worker sets `sleeping` and tests its call word under the lock,
    // so it either sees this call or is asleep by the time the lock is
    // taken here.
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.sleeping) slot.wake.notify_one();
  }
  take_tasks(*pool, round, 0);
  unsigned spins = 0;
  while (pool->done.load(std::memory_order_acquire) < count) {
    DRAVELKIN_CPU_RELAX();
    // A descheduled worker may hold the last task for a while.
    if (++spins % 4096 == 0) std::this_thread::yield();
  }
}

void stop_pool() {
  thread_pool* pool = the_pool;
  the_pool = nullptr;
  if (pool == nullptr || pool->owner != getpid()) return;
  for (std::size_t w = 0; w < pool->worker_count; ++w) {
    worker_slot& slot = pool->workers[w];
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.stop = true;
    slot.wake.notify_one();
  }
  for (std::size_t w = 0; w < pool->worker_count; ++w)
    pthread_join(pool->workers[w].thread, nullptr);
  delete_aligned(pool);
}

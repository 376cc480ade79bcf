#include "thread-pool.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "aligned-new.h"
#include "thread-wait.h"

namespace {

constexpr std::size_t max_workers = 63;

// The call word that every worker of a call must enter by: the call's
// number, whether the caller has closed it (its own body has returned),
// and how many workers are inside the body. A worker enters by adding one
// with a compare-and-swap that also checks the number and that the call is
// open, so a worker that wakes for a call already over never touches it.
constexpr std::uint64_t inside_bits = 16;
constexpr std::uint64_t inside_mask = (std::uint64_t{1} << inside_bits) - 1;
constexpr std::uint64_t closed_flag = std::uint64_t{1} << inside_bits;
constexpr std::uint64_t number_shift = inside_bits + 1;
constexpr std::uint64_t number_mask = (std::uint64_t{1} << (64 - number_shift)) - 1;

// One worker's line to the caller. The caller calls the worker by writing
// the call's number into `call`, and wakes it on its own condition
// variable, so that a call wakes only its workers.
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

}  // namespace

struct thread_pool {
  pid_t owner = 0;
  std::size_t worker_count = 0;
  // Written by the caller alone, between calls.
  std::uint64_t generation = 0;
  void (*body)(void*, unsigned) = nullptr;
  void* context = nullptr;
  alignas(64) std::atomic<std::uint64_t> entry{0};
  // Where the caller sleeps, should a worker take long to leave the call.
  wait_room leaving;
  worker_slot workers[max_workers];
};

namespace {

// Enters call `number` if it is still open; false if it is over (or a
// later call has begun).
bool enter_call(thread_pool& pool, std::uint64_t number) {
  std::uint64_t word = pool.entry.load(std::memory_order_acquire);
  for (;;) {
    if ((word >> number_shift) != number || (word & closed_flag) != 0) return false;
    if (pool.entry.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return true;
    }
  }
}

// Sleeps until the caller calls this worker to a call other than `seen`,
// and answers its call word, or 0 when the pool stops. Workers never spin
// for the next call: a long run's call takes milliseconds, waking a worker
// tens of microseconds, and a worker that waits awake burns a CPU that the
// user's other work may want.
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
  // A slot's call word starts at 0, which no call has: a worker that starts
  // only after its first call was made still answers it.
  std::uint64_t seen = 0;
  for (;;) {
    const std::uint64_t call = wait_for_call(slot, seen);
    if (call == 0) return;
    seen = call;
    if (!enter_call(*pool, call)) continue;
    pool->body(pool->context, index + 1);
    pool->entry.fetch_sub(1, std::memory_order_release);
    wake_room(pool->leaving);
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

// The signals whose R handlers leave R's thread by a jump from wherever it
// is, as sending each to a digest at one thread shows: SIGPIPE raises the
// R error "ignoring SIGPIPE signal", SIGUSR1 and SIGUSR2 run R's clean-up
// (.Last, the workspace save, exit handlers) and quit. A jump out of a call
// would leave its workers reading memory that R then frees or the next
// digest reuses, waiting for stretches that R's thread never finishes, and
// the exit would join workers that never return. SIGINT's handler only
// notes the interrupt for the walk's next check; SIGSEGV, SIGBUS and SIGILL
// report a crash and end the process without its exit handlers, and are
// faults that must never be held back. Made afresh at each use: a static
// would be set up under a lock on first use, which a handler's own digest
// could then wait for forever.
sigset_t jumping_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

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

// Starts the pool, or grows it to `wanted` workers. The jumping signals
// are held back meanwhile: SIGUSR1's handler runs .Last, which may digest
// a value itself, and must never find a pool half made (a worker started
// but not yet counted would be started again in its slot); SIGUSR2's exit
// must not stop a pool whose last worker is still being started.
thread_pool* start_or_grow_pool(std::size_t wanted) {
  sigset_t before;
  hold_jumping_signals(&before);
  // A pool made before a fork belongs to the parent: its workers do not
  // exist here and its locks may have been held by them at the fork. Its
  // memory is left as it is.
  if (the_pool != nullptr && the_pool->owner != getpid()) the_pool = nullptr;
  if (the_pool == nullptr) {
    thread_pool* pool = new_aligned<thread_pool>();
    if (pool != nullptr) {
      pool->owner = getpid();
      the_pool = pool;
    }
  }
  if (the_pool != nullptr) {
    while (the_pool->worker_count < wanted && start_one_worker(*the_pool)) {
    }
  }
  release_jumping_signals(&before);
  return the_pool;
}

}  // namespace

void hold_jumping_signals(sigset_t* before) {
  const sigset_t held = jumping_signals();
  pthread_sigmask(SIG_BLOCK, &held, before);
}

void release_jumping_signals(const sigset_t* before) {
  pthread_sigmask(SIG_SETMASK, before, nullptr);
}

thread_pool* pool_for_this_process(unsigned threads) {
  std::size_t wanted = threads > 1 ? threads - 1 : 0;
  if (wanted > max_workers) wanted = max_workers;
  thread_pool* pool = the_pool;
  if (pool == nullptr || pool->owner != getpid() || pool->worker_count < wanted) {
    pool = start_or_grow_pool(wanted);
  }
  return pool == nullptr || pool->worker_count == 0 ? nullptr : pool;
}

void open_call(thread_pool* pool, unsigned threads,
               void (*body)(void* context, unsigned thread), void* context,
               pool_call* call) {
  std::size_t helpers = threads > 1 ? threads - 1 : 0;
  if (helpers > pool->worker_count) helpers = pool->worker_count;
  // Held back from the moment a worker can begin the call until none is in
  // it; one that came meanwhile is handled when the mask is restored, the
  // call closed. Two system calls a call, which hands out a megabyte or more.
  call->pool = pool;
  hold_jumping_signals(&call->before);
  // A call word of 0 means stop, so number 0 is skipped.
  if ((++pool->generation & number_mask) == 0) ++pool->generation;
  const std::uint64_t number = pool->generation & number_mask;
  // No worker is inside the call before, so nothing reads these now.
  pool->body = body;
  pool->context = context;
  pool->entry.store(number << number_shift, std::memory_order_relaxed);
  for (std::size_t w = 0; w < helpers; ++w) {
    worker_slot& slot = pool->workers[w];
    slot.call.store(number, std::memory_order_release);
    // The worker sets `sleeping` and tests its call word under the lock,
    // so it either sees this call or is asleep by the time the lock is
    // taken here.
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.sleeping) slot.wake.notify_one();
  }
}

void close_call(pool_call* call) {
  thread_pool* pool = call->pool;
  pool->entry.fetch_or(closed_flag, std::memory_order_acq_rel);
  // A worker may still be finishing its last piece of work.
  wait_in_room(pool->leaving, [pool] {
    return (pool->entry.load(std::memory_order_acquire) & inside_mask) == 0;
  });
  release_jumping_signals(&call->before);
}

void run_on_threads(thread_pool* pool, unsigned threads,
                    void (*body)(void* context, unsigned thread), void* context) {
  pool_call call;
  open_call(pool, threads, body, context, &call);
  body(context, 0);
  close_call(&call);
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

// How a thread of a pool call waits for another thread of the same call:
// a worker for the stretch before its own, R's thread for the workers to
// leave the call. Most waits last a few hundred nanoseconds, far less than
// a sleep and a wake-up cost, so a thread first spins. But when the thread
// waited for is not running (more threads than free CPUs: other processes,
// mclapply's children), spinning only burns the CPU it needs, so after a
// short spin the waiter sleeps on the call's wait room until the thread it
// waits for has made its change and woken it.
//
// The waiter counts itself in the room before its last look at the
// condition, and the thread that makes a change looks at the count after
// making it, each with a full fence between: either the changer sees the
// waiter and wakes it (under the room's lock, so the wake-up cannot fall
// between the waiter's look and its sleep), or the waiter's look sees the
// change. ThreadSanitizer does not follow fences, so its builds make each
// side's look a read-modify-write of the count instead, which orders the
// two sides the same way at the cost of a contended cache line. R-free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

struct wait_room {
  std::atomic<unsigned> sleepers{0};
  std::mutex mutex;
  std::condition_variable wake;
};

// A hand-over between stages takes well under this on an idle core; a
// thread that has not made its change by then is most likely not running.
// 512 MB on 4 threads pinned to 4 CPUs, two of them busy with other work
// (AMD EPYC, Zen 3): 5 us spent 0.31-0.36 s of CPU, as with the CPUs free;
// 10 us 0.39-0.40 and 20 us 0.45, against 0.62 for spinning alone.
constexpr std::chrono::microseconds spin_limit{5};

inline void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  // Keeps the spinning core from flooding the watched cache line with loads.
  _mm_pause();
#endif
}

// Returns once ready() is true. ready() must read with acquire order what
// the other thread publishes before wake_room().
template <typename Ready>
void wait_in_room(wait_room& room, Ready ready) {
  if (ready()) return;
  // The clock is read every few turns only: a pause takes from a few to a
  // hundred and more cycles, depending on the CPU.
  const auto give_up = std::chrono::steady_clock::now() + spin_limit;
  for (unsigned turn = 1;; ++turn) {
    pause_once();
    if (ready()) return;
    if (turn % 32 == 0 && std::chrono::steady_clock::now() >= give_up) break;
  }
  room.sleepers.fetch_add(1, std::memory_order_seq_cst);
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  {
    std::unique_lock<std::mutex> lock(room.mutex);
    while (!ready()) room.wake.wait(lock);
  }
  room.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Called after a change that a thread may wait for (the change stored with
// release order): wakes the room's sleepers, if it has any, to look again,
// and answers whether it had any.
inline bool wake_room(wait_room& room) {
#if defined(__SANITIZE_THREAD__)
  if (room.sleepers.fetch_add(0, std::memory_order_acq_rel) == 0) return false;
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (room.sleepers.load(std::memory_order_relaxed) == 0) return false;
#endif
  std::lock_guard<std::mutex> lock(room.mutex);
  room.wake.notify_all();
  return true;
}

// As wake_room(), without the fence between the change and the look at the
// count, which waits for the change to reach the other cores (a cache line
// that the waiter is reading): a sleeper that counts itself as the change
// is made may be missed. Only for a thread that makes a series of changes
// and calls wake_room() after its last one, which a sleeper's wait always
// ends by: a missed sleeper is woken then, while this thread runs.
inline bool wake_room_unfenced(wait_room& room) {
#if defined(__SANITIZE_THREAD__)
  return wake_room(room);
#else
  if (room.sleepers.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(room.mutex);
  room.wake.notify_all();
  return true;
#endif
}

// A small pool of POSIX threads for the fast feed, started on first use.
// Work is handed out in rounds: a round is a count of tasks, taken one at a
// time by whichever of its threads is free (the calling thread too), so a
// thread that the system deschedules delays only the task it holds. Only
// the workers a round asks for wake for it; the others stay asleep. The
// pool never calls R, and its workers run with every signal blocked, so
// that R's handlers (Ctrl-C, a profiler's SIGPROF) always run on R's thread.
//
// A forked child (parallel::mclapply) inherits the pool's memory but not
// its threads: there the parent's pool is left alone (its locks may be
// held by threads that do not exist in the child) and a pool of the
// child's own is started if the child asks for threads.
#pragma once

#include <cstddef>

struct thread_pool;

// A pool with at least `threads - 1` workers (the caller is the last
// thread), started or grown now if needed; null if no worker could be
// started.
thread_pool* pool_for_this_process(unsigned threads);

// Runs task(context, i) for every i in 0..count-1 on up to `threads`
// threads, the caller included, and returns when all have returned. Tasks
// of one round may run in any order and at the same time.
void run_round(thread_pool* pool, unsigned threads, std::size_t count,
               void (*task)(void* context, std::size_t i), void* context);

// Stops and joins this process's workers and frees the pool; the next
// pool_for_this_process() starts a new one. For the library's unload: no
// code of the library may run after it is unmapped.
void stop_pool();

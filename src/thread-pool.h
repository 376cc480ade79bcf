// A small pool of POSIX threads for the fast feed, started on first use
// and kept for the life of the process. Work is handed out in rounds: a
// round is a count of tasks, taken one at a time by whichever thread is
// free (the calling thread too), so a thread that the system deschedules
// delays only the task it holds. The pool never calls R.
//
// A forked child (parallel::mclapply) inherits the pool's memory but not
// its threads: pool_for_this_process() then answers null, and the caller
// works on its own thread. Nothing of the parent's pool is touched there.
#pragma once

#include <cstddef>

struct thread_pool;

// A pool with at least `threads - 1` workers (the caller is the last
// thread), started or grown now if needed; null in a forked child of the
// process that started the pool, or if no thread could be started.
thread_pool* pool_for_this_process(unsigned threads);

// Runs task(context, i) for every i in 0..count-1 on up to `threads`
// threads, the caller included, and returns when all have returned. Tasks
// of one round may run in any order and at the same time.
void run_round(thread_pool* pool, unsigned threads, std::size_t count,
               void (*task)(void* context, std::size_t i), void* context);

// A small pool of POSIX threads for the fast feed, started on first use.
// It does no scheduling of its own: a call runs one function on the
// calling thread (thread 0) and on up to `threads - 1` workers (threads
// 1, 2, ...), and the function shares the work out itself (the fast feed
// takes its stretches from a counter, fast-feed.cpp). Only the workers
// a call asks for wake for it; the others stay asleep, each on a condition
// variable of its own, and no worker spins between calls. The pool never
// calls R, and its workers run with every signal blocked, so that R's
// handlers (Ctrl-C, a profiler's SIGPROF) always run on R's thread.
//
// A call ends when the caller has returned from the function and so has
// every worker that began it; until then the caller holds back the signals
// whose R handlers would leave it by a jump (see run_on_threads()), so that
// the call always closes before R can free or reuse what its workers read. A worker that
// the system has not yet run when the caller returns does not begin it at all: the
// caller's return means that no work was left to take, and waiting for such a worker to
// be scheduled (milliseconds on a busy machine) would only delay the call.
//
// A forked child (parallel::mclapply) inherits the pool's memory but not
// its threads: there the parent's pool is left alone (its locks may be
// held by threads that do not exist in the child) and a pool of the
// child's own is started if the child asks for threads.
#pragma once

#include <signal.h>

struct thread_pool;

// A pool with at least `threads - 1` workers (the caller is thread 0),
// started or grown now if needed; null if no worker could be started.
thread_pool* pool_for_this_process(unsigned threads);

// Runs body(context, t) on this thread as t = 0 and on workers as t = 1 ..
// threads - 1 (fewer if the pool has fewer workers), at the same time, and
// returns when this thread's and every started worker's body have
// returned. Meanwhile this thread holds back SIGPIPE, SIGUSR1 and SIGUSR2,
// and one that arrives is handled as the call returns. A worker that has not started its
// body by the time this thread's returns skips it, so the body must leave no work behind
// when it returns on thread 0: it takes work until none is left, and other threads'
// bodies only share it.
void run_on_threads(thread_pool* pool, unsigned threads,
                    void (*body)(void* context, unsigned thread), void* context);

// run_on_threads() in two halves, for a caller that has work of its own
// to do while the workers run the body (R's thread reading the next region
// of an ALTREP vector while the workers digest the last): open_call()
// hands the body to the workers and returns at once, close_call() returns
// once every worker that began it has returned. Between the two this
// thread holds back the same signals, may call the body itself as thread
// 0, and must call close_call() whatever happens, a jump included (the
// body must by then leave no work that a worker waits for).
struct pool_call {
  thread_pool* pool;
  sigset_t before;
};
void open_call(thread_pool* pool, unsigned threads,
               void (*body)(void* context, unsigned thread), void* context,
               pool_call* call);
void close_call(pool_call* call);

// Holds back SIGPIPE, SIGUSR1 and SIGUSR2 on this thread, as a pool call
// does, until release_jumping_signals() restores the mask saved in
// `before`. R's handlers for them run R code (.Last, the workspace save)
// or exit from wherever the thread is: inside malloc, they would wait
// forever for the allocator's lock that the interrupted code holds. Code
// that allocates on R's thread at every digest holds them across the
// allocation; one that came meanwhile is handled at the release.
void hold_jumping_signals(sigset_t* before);
void release_jumping_signals(const sigset_t* before);

// Stops and joins this process's workers and frees the pool; the next
// pool_for_this_process() starts a new one. For the library's unload: no
// code of the library may run after it is unmapped.
void stop_pool();

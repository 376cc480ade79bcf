// How long runs are fed: on how many threads, with which kernels. Read from
// R's options and the environment on R's thread, and only once a digest
// meets a run long enough for them (feed-route.h), so that small values
// never pay for the lookup: first the kernels, then the threads.
#pragma once

#include "block-kernels.h"

struct run_settings {
  unsigned threads;
  const block_kernels* kernels;
  // options(dravelkin.verbose = TRUE): the route of each run long enough to
  // read the settings is reported to R code as a message (R/verbose.R).
  bool verbose;
};

// The thread count: options(dravelkin.threads) or else DRAVELKIN_THREADS,
// by default half the CPUs this process may use (usable-cpus.h) and at
// most 8; never more than those CPUs, nor than the fast feed's 64 threads,
// nor 2 while R CMD check limits cores (_R_CHECK_LIMIT_CORES_), nor
// OMP_THREAD_LIMIT. In a forked child, one thread unless the child has set
// the option itself: its parent already shares the work out among the
// children. The kernels are the best this CPU runs unless
// options(dravelkin.simd) is FALSE (the portable ones) or names a set (the
// best this CPU has of it and those after it); with the option unset, none
// (every run takes the serial step) where the best is the portable code.
// Both raise an R error, naming the setting and showing its value as R
// code would write it (value-text.h), for an option or a DRAVELKIN_THREADS
// they cannot use: the option's threads must be a whole number of at least
// 1 without a class (a factor's codes count nothing), the variable's a
// whole number from 1 to 1024, white space around it allowed.
// read_kernel_settings() reads the kernels and options(dravelkin.verbose),
// with one thread; read_thread_settings() adds the thread count.
run_settings read_kernel_settings();
void read_thread_settings(run_settings& settings);

// Called once as the library loads, on R's thread: notes the process, so
// that a forked child knows itself, and what options(dravelkin.threads)
// holds at each fork.
void note_library_load();

// How long runs are fed: on how many threads, with which kernels. Read from
// R's options and the environment on R's thread, and only once a digest
// meets a run long enough for threads, so that small values never pay for
// the lookup.
#pragma once

#include "kernel-table.h"

struct run_settings {
  unsigned threads;
  const block_kernels* kernels;
};

// options(dravelkin.threads) or else DRAVELKIN_THREADS, by default half the
// cores and at most 8; never more than 2 while R CMD check limits cores
// (_R_CHECK_LIMIT_CORES_), nor more than OMP_THREAD_LIMIT. The kernels are
// the best this CPU runs unless options(dravelkin.simd) is FALSE (the
// portable ones) or names a set this CPU has; with the option unset, none
// (every run takes the serial step) where the best is the portable code.
// Raises an R error for an option value it cannot use.
run_settings read_run_settings();

// What each kernel set costs on the CPU at hand, on one thread, against
// the serial step: a block of each size, and a call of the fast feed beyond
// its blocks. For the CPUs in a small table (by vendor, family and model)
// the figures come from runs on them; for every other CPU they are
// measured once per process, in a fraction of a millisecond, the first
// time a digest asks for the set (feed-route.h decides from them). Only
// which code runs follows from these figures, never a digest. R-free.
#pragma once

#include "block-kernels.h"

// A set's costs in bytes of the serial step: each figure is how many bytes
// the serial step feeds in the same time. A figure below a block's own
// bytes is a block that beats the serial step.
struct kernel_costs {
  // A call of the fast feed, beyond the blocks it runs.
  float call;
  // One block of fast_block_bytes, of short_block_bytes and of
  // shortest_block_bytes, each after the first (0 where the set has none).
  float block[3];
};

// How the figures are found, from DRAVELKIN_KERNEL_FIT: `table` (unset,
// empty or "table") takes them from the table where it knows this CPU and
// measures them elsewhere; `measure` always measures, so that the measured
// choice can be run on a CPU that the table knows; `every` takes every set
// to cost nothing, so that each set runs every run it has blocks for, on
// one thread or on the pool from 2 threads, as tests and the benchmark
// need to time or check a set where it does not pay.
enum class fit_mode { table, measure, every };

constexpr const char* fit_mode_variable = "DRAVELKIN_KERNEL_FIT";

// The mode that `text` (the variable's value, null where it is unset)
// names, spaces around it allowed; false where it names none.
bool parse_fit_mode(const char* text, fit_mode* mode);

// The costs of `kernels`, every block size the set has, named `name` in
// kernel-sets.cpp, under the mode DRAVELKIN_KERNEL_FIT names (read once per
// process; a value that names no mode counts as unset, which R code never
// gets to, since the settings refuse it first).
kernel_costs find_kernel_costs(const char* name, const block_kernels& kernels);

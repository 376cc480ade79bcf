// The instruction sets the fast feed has kernels for, as one registry
// (kernel-sets.cpp): which sets exist, in which order they are preferred,
// what each needs of the CPU, and which of them this CPU runs. R-free.
#pragma once

#include <cstddef>

#include "block-kernels.h"

// The sets this build has and this CPU runs, best first, found once; the
// portable set, which runs everywhere, is always last.
const block_kernels* const* usable_kernel_sets(std::size_t* count);

const block_kernels& best_kernels();
const block_kernels& plain_kernels();

// Every set's name for options(dravelkin.simd), best first, whether or not
// this build or CPU has it: `rank` from 0 to kernel_set_count() - 1.
std::size_t kernel_set_count();
const char* kernel_set_name(std::size_t rank);

// The kernels for options(dravelkin.simd = name): the named set where this
// CPU runs it, else the best it runs of the sets ranked after it (all sets
// digest the same); null when no set has that name.
const block_kernels* kernels_named(const char* name);

// The instruction sets the fast feed has kernels for, as one registry
// (kernel-sets.cpp): which sets exist, in which order they are preferred,
// what each needs of the CPU, which of them this CPU runs, and what each
// costs here (kernel-fit.h), found the first time a route needs it. R-free.
#pragma once

#include <cstddef>

#include "block-kernels.h"
#include "kernel-fit.h"

// The sets this build has and this CPU runs, in the order of preference
// below, with every block size each has, as checks run them; the portable
// set, which runs everywhere, is always last. Each one's beats_serial says whether its
// whole blocks beat the serial step on this CPU.
const block_kernels* const* usable_kernel_sets(std::size_t* count);

// The kernels that routes take (feed-route.h): each set with only the block
// sizes that beat the serial step here, so that a run's end that no kept
// block fits is fed serially.
//
// best_kernels(): the set whose whole blocks are fastest on this CPU, of
// those this CPU runs other than the portable one (that one where it is all
// there is); on equal costs, the one preferred. plain_kernels(): the
// portable set.
const block_kernels& best_kernels();
const block_kernels& plain_kernels();

// Every set's name for options(dravelkin.simd), preferred first, whether or not
// this build or CPU has it: `rank` from 0 to kernel_set_count() - 1.
std::size_t kernel_set_count();
const char* kernel_set_name(std::size_t rank);

// The kernels for options(dravelkin.simd = name): the named set where this
// CPU runs it, else the best it runs of the sets ranked after it (all sets
// digest the same); null when no set has that name.
const block_kernels* kernels_named(const char* name);

// What a set that this registry gave out costs on this CPU.
const kernel_costs& costs_on_this_cpu(const block_kernels& kernels);

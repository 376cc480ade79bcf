// The registry of kernel sets. A new instruction set is one kernel file
// (its functions compiled for that set, returning its table) and one row
// below, placed by preference; options(dravelkin.simd), its error message,
// the tests and tools/feed-check.cpp all read the rows from here.
#include "kernel-sets.h"

#include <cstring>

namespace {

// What each set needs of the CPU. The x86 kernels are compiled only for
// x86-64, where every CPU has SSE2; __builtin_cpu_supports() takes only a
// literal, hence a function per set rather than a name in the row.
bool needs_nothing() { return true; }

#if DRAVELKIN_X86_KERNELS
bool cpu_has_avx2() {
#if defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}
#endif

}  // namespace

// Each made by its own file.
block_kernels portable_kernels();
#if DRAVELKIN_X86_KERNELS
block_kernels sse2_kernels();
block_kernels avx2_kernels();
#endif

namespace {

struct kernel_set_row {
  const char* name;
  // Whether this CPU has the instruction sets the kernels need; null where
  // this build has no kernels for the set (x86 sets on other CPUs).
  bool (*cpu_runs)();
  // The kernels' table, made only once cpu_runs() has said yes: making it
  // already runs code compiled for the set.
  block_kernels (*make)();
  // Whether the set on one thread beats the serial step, as measured on
  // the CPUs in bench/RESULTS.md. Where it does not, it only pays on the
  // pool from three threads on, and one thread feeds serially.
  bool beats_serial;
};

// Best first.
const kernel_set_row kernel_set_rows[] = {
#if DRAVELKIN_X86_KERNELS
    {"avx2", cpu_has_avx2, avx2_kernels, true},
    {"sse2", needs_nothing, sse2_kernels, false},
#else
    {"avx2", nullptr, nullptr, true},
    {"sse2", nullptr, nullptr, false},
#endif
    {"portable", needs_nothing, portable_kernels, false},
};

constexpr std::size_t row_count = sizeof kernel_set_rows / sizeof kernel_set_rows[0];

struct usable_sets {
  block_kernels kernels[row_count];
  const block_kernels* best_first[row_count];
  std::size_t count = 0;
};

usable_sets find_usable_sets() {
  usable_sets sets;
  for (const kernel_set_row& row : kernel_set_rows) {
    if (row.cpu_runs == nullptr || !row.cpu_runs()) continue;
    block_kernels kernels = row.make();
    kernels.name = row.name;
    kernels.beats_serial = row.beats_serial;
    sets.kernels[sets.count] = kernels;
    sets.best_first[sets.count] = &sets.kernels[sets.count];
    ++sets.count;
  }
  return sets;
}

const usable_sets& the_usable_sets() {
  static const usable_sets sets = find_usable_sets();
  return sets;
}

}  // namespace

const block_kernels* const* usable_kernel_sets(std::size_t* count) {
  const usable_sets& sets = the_usable_sets();
  *count = sets.count;
  return sets.best_first;
}

const block_kernels& best_kernels() { return *the_usable_sets().best_first[0]; }

const block_kernels& plain_kernels() {
  const usable_sets& sets = the_usable_sets();
  return *sets.best_first[sets.count - 1];
}

std::size_t kernel_set_count() { return row_count; }

const char* kernel_set_name(std::size_t rank) { return kernel_set_rows[rank].name; }

const block_kernels* kernels_named(const char* name) {
  std::size_t rank = 0;
  while (rank < row_count && std::strcmp(kernel_set_rows[rank].name, name) != 0) ++rank;
  if (rank == row_count) return nullptr;
  const usable_sets& sets = the_usable_sets();
  for (; rank < row_count; ++rank) {
    for (std::size_t i = 0; i < sets.count; ++i) {
      if (std::strcmp(sets.best_first[i]->name, kernel_set_rows[rank].name) == 0)
        return sets.best_first[i];
    }
  }
  return &plain_kernels();
}

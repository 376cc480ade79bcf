// The registry of kernel sets. A new instruction set is one kernel file
// (its functions compiled for that set, returning its table) and one row
// below, placed by preference; options(dravelkin.simd), its error message,
// the tests and tools/feed-check.cpp all read the rows from here.
#include "kernel-sets.h"

#include <cstring>

#include "thread-pool.h"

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
};

// Preferred first: where two sets cost the same on a CPU, the earlier one
// is taken. Whether a set beats the serial step is not a row's to say: on
// some CPUs AVX2 does on one thread, on others only on the pool
// (kernel-fit.cpp).
const kernel_set_row kernel_set_rows[] = {
#if DRAVELKIN_X86_KERNELS
    {"avx2", cpu_has_avx2, avx2_kernels},
    {"sse2", needs_nothing, sse2_kernels},
#else
    {"avx2", nullptr, nullptr},
    {"sse2", nullptr, nullptr},
#endif
    {"portable", needs_nothing, portable_kernels},
};

constexpr std::size_t row_count = sizeof kernel_set_rows / sizeof kernel_set_rows[0];

// A block costs less than the serial step over its bytes.
bool block_pays(float cost, std::size_t bytes) {
  return cost < static_cast<float>(bytes);
}

struct usable_set {
  // Every block size the set has: what checks run and what is measured.
  block_kernels whole;
  // The block sizes that pay on this CPU: what routes take.
  block_kernels routed;
  kernel_costs costs;
  // Whether `costs` and what follows from them are filled in. Only R's
  // thread (and the R-free checks' one thread) asks, and the pool's threads
  // are only ever handed a table once it is.
  bool costed;
};

struct usable_sets {
  usable_set sets[row_count];
  const block_kernels* whole_first[row_count];
  std::size_t count = 0;
};

usable_sets find_usable_sets() {
  usable_sets found;
  for (const kernel_set_row& row : kernel_set_rows) {
    if (row.cpu_runs == nullptr || !row.cpu_runs()) continue;
    usable_set& set = found.sets[found.count];
    set.whole = row.make();
    set.whole.name = row.name;
    set.routed = set.whole;
    set.costed = false;
    ++found.count;
  }
  return found;
}

usable_sets& the_usable_sets() {
  static usable_sets sets = find_usable_sets();
  return sets;
}

// The set's costs, found once, and the routed table they make: the short
// blocks that do not beat the serial step are dropped from it.
usable_set& costed(usable_set& set) {
  if (set.costed) return set;
  // Found with the jumping signals held (thread-pool.h): the fit reads its
  // mode and this CPU's identity into statics, made under a lock that a
  // signal's handler digesting in turn would wait for forever.
  sigset_t before;
  hold_jumping_signals(&before);
  set.costs = find_kernel_costs(set.whole.name, set.whole);
  release_jumping_signals(&before);
  const bool beats_serial = block_pays(set.costs.block[0], fast_block_bytes);
  set.whole.beats_serial = beats_serial;
  set.routed.beats_serial = beats_serial;
  for (int i = 0; i < 2; ++i) {
    block_steps& steps = set.routed.short_blocks[i];
    if (steps.bytes != 0 && !block_pays(set.costs.block[1 + i], steps.bytes)) {
      steps = block_steps{0, nullptr, nullptr, nullptr, nullptr};
    }
  }
  set.costed = true;
  return set;
}

usable_set* set_named(const char* name) {
  usable_sets& sets = the_usable_sets();
  for (std::size_t i = 0; i < sets.count; ++i) {
    if (std::strcmp(sets.sets[i].whole.name, name) == 0) return &sets.sets[i];
  }
  return nullptr;
}

usable_set& portable_set() {
  usable_sets& sets = the_usable_sets();
  return sets.sets[sets.count - 1];
}

}  // namespace

const block_kernels* const* usable_kernel_sets(std::size_t* count) {
  usable_sets& sets = the_usable_sets();
  // Pointed at here, not where the sets are found: what ends up in the
  // static may be a copy of what was found.
  for (std::size_t i = 0; i < sets.count; ++i)
    sets.whole_first[i] = &costed(sets.sets[i]).whole;
  *count = sets.count;
  return sets.whole_first;
}

const block_kernels& best_kernels() {
  usable_sets& sets = the_usable_sets();
  if (sets.count == 1) return sets.sets[0].routed;
  // The portable set is never the best where a vector set runs: it does
  // the vector sets' work one word at a time. Costs of 0 (every set taken
  // to cost nothing) leave the order of preference.
  usable_set* best = &costed(sets.sets[0]);
  for (std::size_t i = 1; i + 1 < sets.count; ++i) {
    usable_set& set = costed(sets.sets[i]);
    if (set.costs.block[0] < best->costs.block[0]) best = &set;
  }
  return best->routed;
}

// Handed out before its costs are known: default settings compare with it
// and never run it, and routes find its costs when they first take it.
const block_kernels& plain_kernels() { return portable_set().routed; }

std::size_t kernel_set_count() { return row_count; }

const char* kernel_set_name(std::size_t rank) { return kernel_set_rows[rank].name; }

const block_kernels* kernels_named(const char* name) {
  std::size_t rank = 0;
  while (rank < row_count && std::strcmp(kernel_set_rows[rank].name, name) != 0) ++rank;
  if (rank == row_count) return nullptr;
  for (; rank < row_count; ++rank) {
    usable_set* set = set_named(kernel_set_rows[rank].name);
    if (set != nullptr) return &set->routed;
  }
  return &plain_kernels();
}

const kernel_costs& costs_on_this_cpu(const block_kernels& kernels) {
  usable_sets& sets = the_usable_sets();
  for (std::size_t i = 0; i < sets.count; ++i) {
    usable_set& set = sets.sets[i];
    if (&kernels == &set.routed || &kernels == &set.whole) return costed(set).costs;
  }
  // Not a table of this registry's: taken to cost nothing, as it runs
  // wherever it is asked to.
  static const kernel_costs nothing = {0, {0, 0, 0}};
  return nothing;
}

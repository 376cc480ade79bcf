// What each step of the fast feed's kernels costs per byte on this CPU,
// without R: one 4 KB block kept in the first-level cache, each step run
// alone many times, for every instruction set this CPU runs, beside the
// fused call of a whole block and the serial step. bench/kernel-steps.sh
// builds it as the package is built and runs it twice: for times, and
// under callgrind for the instructions each step executes.
//
//   kernel-steps                   a table of ns per byte, fastest of 9
//   kernel-steps SET STEP REPS     STEP (prepare, step0..step8, finish,
//                                  whole, serial) REPS times on SET's
//                                  kernels, and nothing else after setup
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "aligned-new.h"
#include "block-kernels.h"
#include "kernel-sets.h"
#include "stream.h"

namespace {

constexpr std::size_t block = fast_block_bytes;

// Three blocks, as a stretch of the pool has: the first is the one block
// that the single steps run on.
constexpr std::size_t stretch_blocks = 3;

struct bench_block {
  alignas(64) unsigned char bytes[stretch_blocks * block];
  alignas(64) std::uint64_t scratch[stretch_blocks * block_scratch_words];
};

// The polynomial's tables as the drivers make them (fast-feed.cpp keeps
// its own; only their layout matters to a timing, not their values).
poly_tables* make_tables() {
  poly_tables* t = new_aligned<poly_tables>();
  std::memset(t, 0, sizeof *t);
  return t;
}

const char* step_names[] = {"prepare", "step0", "step1",  "step2",  "step3",
                            "step4",   "step5", "step6",  "step7",  "step8",
                            "finish",  "whole", "serial", "stretch"};
constexpr int step_count = sizeof step_names / sizeof step_names[0];

// The block's scratch as the steps before `step` leave it, so that each
// step runs on what it would find.
void set_up(const block_kernels& kernels, bench_block& b, int step) {
  const block_steps& steps = kernels.block;
  steps.prepare(b.bytes, b.scratch);
  unsigned mask[2] = {0, 0};
  for (int k = 0; k + 1 < step && k <= 8; ++k) {
    unsigned flips[2] = {0, 0};
    steps.resolve(k, b.scratch, mask, flips);
    for (int lane = 0; lane < 2; ++lane) {
      unsigned end_bit;
      join_plane(0, flips[lane], kernels.width, &mask[lane], &end_bit);
    }
  }
}

void run_stretch(const block_kernels& kernels, bench_block& b, const poly_tables& tables,
                 std::uint64_t sums[2]) {
  const block_steps& steps = kernels.block;
  unsigned mask[stretch_blocks][2] = {};
  for (int k = 0; k <= 8; ++k) {
    for (std::size_t j = 0; j < stretch_blocks; ++j) {
      std::uint64_t* scratch = b.scratch + j * block_scratch_words;
      const unsigned char* bytes = b.bytes + j * block;
      if (k == 0) steps.prepare(bytes, scratch);
      unsigned flips[2] = {0, 0};
      steps.resolve(k, scratch, mask[j], flips);
      if (k == 8) {
        std::uint64_t own[2];
        steps.finish(bytes, scratch, tables, own);
        sums[0] += own[0];
        sums[1] += own[1];
      } else {
        for (int lane = 0; lane < 2; ++lane) {
          unsigned end_bit;
          join_plane(0, flips[lane], kernels.width, &mask[j][lane], &end_bit);
        }
      }
    }
  }
}

// `reps` runs of step `step`; a sink keeps the results alive.
std::uint64_t run_step(const block_kernels& kernels, bench_block& b,
                       const poly_tables& tables, int step, long reps) {
  const block_steps& steps = kernels.block;
  std::uint64_t sink = 0;
  const unsigned start_low[2] = {0x25, 0x15};
  unsigned mask[2] = {0x5a5a5a5au, 0x3c3c3c3cu};
  for (long r = 0; r < reps; ++r) {
    std::uint64_t sums[2] = {0, 0};
    unsigned flips[2] = {0, 0};
    switch (step) {
      case 0:
        steps.prepare(b.bytes, b.scratch);
        break;
      case 10:
        steps.finish(b.bytes, b.scratch, tables, sums);
        break;
      case 11:
        steps.whole(b.bytes, b.scratch, start_low, sums);
        break;
      case 12: {
        hash_state state = hash_start;
        feed_bytes(state, b.bytes, block);
        sums[0] = state.h1;
        break;
      }
      case 13:
        // Three blocks step by step, as a thread of the pool runs its
        // stretch (fast-feed.cpp), without the waits: what the larger set
        // of scratch costs against one block's. Counted per block.
        if (r % stretch_blocks == 0) run_stretch(kernels, b, tables, sums);
        break;
      default:
        steps.resolve(step - 1, b.scratch, mask, flips);
    }
    sink += sums[0] + sums[1] + flips[0] + flips[1];
  }
  return sink;
}

double ns_per_byte(const block_kernels& kernels, bench_block& b,
                   const poly_tables& tables, int step) {
  using clock = std::chrono::steady_clock;
  constexpr long reps = 4000;
  double best = 1e30;
  for (int round = 0; round < 9; ++round) {
    set_up(kernels, b, step);
    const clock::time_point began = clock::now();
    volatile std::uint64_t sink = run_step(kernels, b, tables, step, reps);
    (void)sink;
    const double ns =
        std::chrono::duration<double, std::nano>(clock::now() - began).count();
    if (ns < best) best = ns;
  }
  return best / reps / block;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  const block_kernels* const* sets = usable_kernel_sets(&count);
  bench_block* b = new_aligned<bench_block>();
  std::mt19937_64 generator(20270102);
  for (unsigned char& byte : b->bytes) byte = static_cast<unsigned char>(generator());
  const poly_tables* tables = make_tables();
  if (argc == 4) {
    const block_kernels* kernels = nullptr;
    for (std::size_t k = 0; k < count; ++k) {
      if (std::strcmp(sets[k]->name, argv[1]) == 0) kernels = sets[k];
    }
    int step = -1;
    for (int s = 0; s < step_count; ++s) {
      if (std::strcmp(argv[2], step_names[s]) == 0) step = s;
    }
    if (kernels == nullptr || step < 0) {
      std::fprintf(stderr, "no set %s or step %s\n", argv[1], argv[2]);
      return 2;
    }
    if (step == 11 && kernels->block.whole == nullptr) step = -1;
    set_up(*kernels, *b, step < 0 ? 0 : step);
    const long reps = std::atol(argv[3]);
    const std::uint64_t sink = step < 0 ? 0 : run_step(*kernels, *b, *tables, step, reps);
    std::printf("%llu\n", static_cast<unsigned long long>(sink & 1));
    return 0;
  }
  std::printf("set");
  for (const char* name : step_names) std::printf("\t%s", name);
  std::printf("\n");
  for (std::size_t k = 0; k < count; ++k) {
    const block_kernels& kernels = *sets[k];
    std::printf("%s", kernels.name);
    for (int s = 0; s < step_count; ++s) {
      if (s == 11 && kernels.block.whole == nullptr) {
        std::printf("\tNA");
        continue;
      }
      std::printf("\t%.4f", ns_per_byte(kernels, *b, *tables, s));
    }
    std::printf("\n");
  }
  return 0;
}

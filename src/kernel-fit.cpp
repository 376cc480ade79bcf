// The kernel sets' costs on this CPU (kernel-fit.h): a table of the CPUs
// whose figures are known, and the measurement for the others.
#include "kernel-fit.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fast-feed.h"
#include "stream.h"

#if DRAVELKIN_X86_KERNELS && defined(__GNUC__)
#include <cpuid.h>
#include <x86intrin.h>
#define DRAVELKIN_HAS_CPUID 1
#else
#define DRAVELKIN_HAS_CPUID 0
#endif

namespace {

struct cpu_identity {
  char vendor[13];
  unsigned family;
  unsigned model;
};

// The vendor, family and model that cpuid gives, as the CPUs' makers count
// them (the extended fields added in); an empty vendor where there is no
// cpuid.
cpu_identity read_cpu_identity() {
  cpu_identity cpu = {"", 0, 0};
#if DRAVELKIN_HAS_CPUID
  unsigned a, b, c, d;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return cpu;
  std::memcpy(cpu.vendor, &b, 4);
  std::memcpy(cpu.vendor + 4, &d, 4);
  std::memcpy(cpu.vendor + 8, &c, 4);
  cpu.vendor[12] = '\0';
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return cpu;
  const unsigned base_family = (a >> 8) & 0xfu;
  const unsigned base_model = (a >> 4) & 0xfu;
  cpu.family = base_family == 0xfu ? base_family + ((a >> 20) & 0xffu) : base_family;
  cpu.model = base_family == 0x6u || base_family == 0xfu
                  ? base_model | ((a >> 12) & 0xf0u)
                  : base_model;
#endif
  return cpu;
}

const cpu_identity& this_cpu() {
  static const cpu_identity cpu = read_cpu_identity();
  return cpu;
}

struct known_costs {
  const char* vendor;
  unsigned family;
  unsigned model;
  const char* set;
  kernel_costs costs;
};

// CPUs on which the sets were timed, by the measurement below or from the
// package's benchmark; a set a row does not name is measured. Only CPUs
// timed themselves are here: a neighbouring model may differ (AMD's family
// 23 covers 128-bit and 256-bit AVX2 units alike).
const known_costs known_cpus[] = {
    // AMD EPYC, family 25 model 1 (Zen 3): medians of the measurement
    // below in 20 processes (each figure within 11% of its median in all of
    // them, the calls' within 100 bytes).
    {"AuthenticAMD", 25, 1, "avx2", {16, {1252, 422, 284}}},
    {"AuthenticAMD", 25, 1, "sse2", {16, {5392, 0, 0}}},
    {"AuthenticAMD", 25, 1, "portable", {0, {21695, 0, 0}}},
    // AMD EPYC, family 23 model 1 (Zen 1; AVX2 on 128-bit units), from
    // hash_raw() against the serial step: 0.70 of its speed at 1 KB, 1.03
    // at 4 KB, 1.16 on 64 MB. Whole blocks: 4096 / 1.16; the call, what
    // the run of 4 KB takes beyond its block (the call into R and the
    // settings included, so more than the feed's own); the 1 KB block,
    // what the run of 1 KB takes beyond the call: 1024 / 0.70 - 446. The
    // 512-byte block was not timed; its rows are half as long as those of
    // the 1 KB block, which already does not beat the serial step, and it
    // is taken to cost what the 1 KB block costs. SSE2 was not timed there.
    {"AuthenticAMD", 23, 1, "avx2", {446, {3531, 1017, 1017}}},
};

const kernel_costs* known_costs_for(const char* set) {
  const cpu_identity& cpu = this_cpu();
  for (const known_costs& row : known_cpus) {
    if (std::strcmp(row.vendor, cpu.vendor) == 0 && row.family == cpu.family &&
        row.model == cpu.model && std::strcmp(row.set, set) == 0) {
      return &row.costs;
    }
  }
  return nullptr;
}

// ---- The measurement -----------------------------------------------------------
// A few runs of each length, timed one call at a time, and the fewest ticks
// of each: a run that an interrupt or another process slowed down only
// ever adds time. Three rounds of all the lengths, with the serial step
// between them, and the warming before them took about 0.2 ms in all for
// the AVX2 and SSE2 sets on the Zen 3 machine (more than half of it the
// first calls of each length), and 0.35 ms for the portable set, which is
// measured only where options(dravelkin.simd) asks for it.
constexpr int measured_rounds = 3;

// The time-stamp counter where the CPU has one (ticks at a fixed rate:
// only ratios of ticks are used), else nanoseconds of the steady clock.
std::uint64_t ticks() {
#if DRAVELKIN_HAS_CPUID
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
#endif
}

// The bytes every measurement feeds, the same in every process: two whole
// blocks of a fixed pseudo-random sequence (the kernels take as long on
// any bytes).
constexpr std::size_t sample_size = 2 * fast_block_bytes;

const unsigned char* sample_bytes() {
  alignas(64) static unsigned char bytes[sample_size];
  static bool filled = false;
  if (!filled) {
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < sample_size; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      bytes[i] = static_cast<unsigned char>(x >> 56);
    }
    filled = true;
  }
  return bytes;
}

// Keeps the compiler from dropping runs whose result nothing else reads.
volatile std::uint64_t measured_sink;

template <typename Feed>
std::uint64_t fewer_ticks(std::uint64_t fewest, Feed feed, std::size_t n) {
  const std::uint64_t start = ticks();
  feed(n);
  const std::uint64_t took = ticks() - start;
  return took < fewest ? took : fewest;
}

kernel_costs measure_costs(const block_kernels& kernels) {
  const unsigned char* bytes = sample_bytes();
  hash_state state = hash_start;
  auto serial = [&](std::size_t n) { feed_bytes(state, bytes, n); };
  auto fast = [&](std::size_t n) { feed_bytes_fast(state, bytes, n, kernels); };
  // Runs of one block, of two, and of one with each short block after it:
  // the second block's time is a block's, and what the first run takes
  // beyond it is the call's; a short block's is what it adds to the first.
  const std::size_t block = fast_block_bytes;
  const std::size_t runs[4] = {block, 2 * block, block + kernels.short_blocks[0].bytes,
                               block + kernels.short_blocks[1].bytes};
  const bool timed[4] = {true, true, kernels.short_blocks[0].bytes != 0,
                         kernels.short_blocks[1].bytes != 0};
  // Warm: the code of each length (its first call costs several times
  // the next ones), the tables the kernels build on first use, and on some
  // CPUs the upper halves of the vector units, which run at a fraction of
  // their speed for some microseconds after they were idle.
  const auto warm_until =
      std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  serial(block);
  for (int i = 0; i < 4; ++i) {
    if (timed[i]) fast(runs[i]);
  }
  while (std::chrono::steady_clock::now() < warm_until) fast(2 * block);

  std::uint64_t serial_ticks = UINT64_MAX;
  std::uint64_t fast_ticks[4] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
  for (int round = 0; round < measured_rounds; ++round) {
    serial_ticks = fewer_ticks(serial_ticks, serial, block);
    for (int i = 0; i < 4; ++i) {
      if (timed[i]) fast_ticks[i] = fewer_ticks(fast_ticks[i], fast, runs[i]);
    }
  }
  measured_sink = state.h1 ^ state.h2;

  // Ticks per byte of the serial step: the unit of every cost (a clock too
  // coarse to see the serial step's block at all sees one tick).
  const double serial_byte =
      static_cast<double>(serial_ticks > 0 ? serial_ticks : 1) / block;
  // A difference of two fewest times may come out below zero where the
  // two are close; a block then costs the least a block can be timed at.
  auto in_bytes = [serial_byte](double took, double least) {
    return static_cast<float>((took > least ? took : least) / serial_byte);
  };
  const double first = static_cast<double>(fast_ticks[0]);
  const double one_block = static_cast<double>(fast_ticks[1]) - first;
  kernel_costs costs;
  costs.block[0] = in_bytes(one_block, 1);
  costs.call = in_bytes(first - one_block, 0);
  for (int i = 0; i < 2; ++i) {
    costs.block[1 + i] =
        timed[2 + i] ? in_bytes(static_cast<double>(fast_ticks[2 + i]) - first, 1) : 0;
  }
  return costs;
}

fit_mode read_fit_mode() {
  fit_mode mode = fit_mode::table;
  if (!parse_fit_mode(std::getenv(fit_mode_variable), &mode)) mode = fit_mode::table;
  return mode;
}

}  // namespace

bool parse_fit_mode(const char* text, fit_mode* mode) {
  if (text == nullptr) text = "";
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  std::size_t length = std::strlen(text);
  while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1])))
    --length;
  const struct {
    const char* name;
    fit_mode mode;
  } names[] = {{"", fit_mode::table},
               {"table", fit_mode::table},
               {"measure", fit_mode::measure},
               {"every", fit_mode::every}};
  for (const auto& name : names) {
    if (std::strlen(name.name) == length && std::strncmp(name.name, text, length) == 0) {
      *mode = name.mode;
      return true;
    }
  }
  return false;
}

kernel_costs find_kernel_costs(const char* name, const block_kernels& kernels) {
  static const fit_mode mode = read_fit_mode();
  if (mode == fit_mode::every) return kernel_costs{0, {0, 0, 0}};
  if (mode == fit_mode::table) {
    const kernel_costs* known = known_costs_for(name);
    if (known != nullptr) return *known;
  }
  return measure_costs(kernels);
}

// The drivers of the fast feed: blocks, the serial step that joins their
// pieces' start bits, and the choice of kernels. The method is explained
// in fast-feed.h.
#include "fast-feed.h"

#include <cstring>

#include "aligned-new.h"
#include "lane-powers.h"
#include "thread-pool.h"
#include "thread-wait.h"

#include <atomic>
#include <new>

namespace {

std::uint64_t power(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  while (exponent != 0) {
    if (exponent & 1u) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

}  // namespace

std::uint64_t lane_power(int lane, std::uint64_t n) {
  return power(lane == 0 ? lane1_multiplier : lane2_multiplier, n);
}

void signed_pieces(std::uint64_t value, std::int16_t pieces[4]) {
  // Each piece's sign is borrowed from the rest.
  for (int p = 0; p < 4; ++p) {
    pieces[p] = static_cast<std::int16_t>(value & 0xffffu);
    value =
        (value - static_cast<std::uint64_t>(static_cast<std::int64_t>(pieces[p]))) >> 16;
  }
}

namespace {

poly_tables make_tables() {
  poly_tables t;
  const std::uint64_t multipliers[2] = {lane1_multiplier, lane2_multiplier};
  for (int lane = 0; lane < 2; ++lane) {
    std::uint64_t q = 1;
    // powers[lane][j] = P^(poly_group - j), built from j = poly_group down.
    for (std::size_t j = poly_group + 1; j-- > 0;) {
      t.powers[lane][j] = q;
      q *= multipliers[lane];
    }
    for (std::size_t j = 0; j < poly_group; ++j) {
      std::int16_t pieces[4];
      signed_pieces(t.powers[lane][j], pieces);
      for (int p = 0; p < 4; ++p) t.pieces[lane][p][j] = pieces[p];
    }
  }
  return t;
}

// The bit-plane kernels' tables of powers, made once.
const poly_tables& feed_tables() {
  static const poly_tables tables = make_tables();
  return tables;
}

// P^B of each lane for a block of B bytes (any of the three sizes): what
// the block's start state is multiplied by.
const std::uint64_t* block_powers(std::size_t bytes) {
  static const std::uint64_t long_powers[2] = {lane_power(0, fast_block_bytes),
                                               lane_power(1, fast_block_bytes)};
  static const std::uint64_t short_powers[2] = {lane_power(0, short_block_bytes),
                                                lane_power(1, short_block_bytes)};
  static const std::uint64_t shortest_powers[2] = {lane_power(0, shortest_block_bytes),
                                                   lane_power(1, shortest_block_bytes)};
  return bytes == fast_block_bytes    ? long_powers
         : bytes == short_block_bytes ? short_powers
                                      : shortest_powers;
}

}  // namespace

namespace {

// One whole block of steps.bytes from `state`, on this thread.
void run_block(const block_steps& steps, std::size_t width, const unsigned char* bytes,
               std::uint64_t* scratch, hash_state& state) {
  const unsigned start_low[2] = {static_cast<unsigned>(state.h1 & 0xffu),
                                 static_cast<unsigned>(state.h2 & 0xffu)};
  std::uint64_t sums[2];
  if (steps.whole != nullptr) {
    steps.whole(bytes, scratch, start_low, sums);
  } else {
    steps.prepare(bytes, scratch);
    unsigned mask[2] = {0, 0};
    for (int k = 0; k <= 8; ++k) {
      unsigned flips[2] = {0, 0};
      steps.resolve(k, scratch, mask, flips);
      if (k == 8) break;
      for (int lane = 0; lane < 2; ++lane) {
        unsigned end_bit;
        join_plane(start_low[lane] >> k, flips[lane], width, &mask[lane], &end_bit);
      }
    }
    steps.finish(bytes, scratch, feed_tables(), sums);
  }
  const std::uint64_t* power = block_powers(steps.bytes);
  state.h1 = state.h1 * power[0] + sums[0];
  state.h2 = state.h2 * power[1] + sums[1];
}

// One thread's scratch for one block, on its stack.
struct local_scratch {
  alignas(64) std::uint64_t words[block_scratch_words];
};

// Feeds the whole blocks of `bytes`, then the short blocks that fit in
// what is left where the kernels have them; returns how many bytes it fed.
std::size_t feed_blocks(hash_state& state, const unsigned char* bytes, std::size_t n,
                        const block_kernels& kernels, std::uint64_t* scratch) {
  std::size_t done = 0;
  while (n - done >= fast_block_bytes) {
    run_block(kernels.block, kernels.width, bytes + done, scratch, state);
    done += fast_block_bytes;
  }
  for (const block_steps& short_block : kernels.short_blocks) {
    if (short_block.bytes == 0) continue;
    while (n - done >= short_block.bytes) {
      run_block(short_block, kernels.width, bytes + done, scratch, state);
      done += short_block.bytes;
    }
  }
  return done;
}

}  // namespace

void feed_bytes_fast(hash_state& state, const void* data, std::size_t n,
                     const block_kernels& kernels) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (n < fast_feed_minimum(kernels)) {
    feed_bytes(state, bytes, n);
    return;
  }
  local_scratch scratch;
  const std::size_t done = feed_blocks(state, bytes, n, kernels, scratch.words);
  feed_bytes(state, bytes + done, n - done);
}

void normalise_doubles(const unsigned char* from, std::size_t count, unsigned char* to) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t pattern = double_pattern(double_bits(from + 8 * i));
#if DRAVELKIN_BIG_ENDIAN
    // Least significant byte first, whatever the host's order.
    for (int j = 0; j < 8; ++j)
      to[8 * i + j] = static_cast<unsigned char>(pattern >> (8 * j));
#else
    std::memcpy(to + 8 * i, &pattern, 8);
#endif
  }
}

void feed_doubles_fast(hash_state& state, const void* data, std::size_t count,
                       const block_kernels& kernels) {
  const unsigned char* from = static_cast<const unsigned char*>(data);
  if (8 * count < fast_feed_minimum(kernels)) {
    feed_double_run(state, from, count);
    return;
  }
  local_scratch scratch;
  alignas(64) unsigned char buffer[fast_block_bytes];
  constexpr std::size_t per_buffer = fast_block_bytes / 8;
  for (std::size_t start = 0; start < count; start += per_buffer) {
    const std::size_t m = count - start < per_buffer ? count - start : per_buffer;
    kernels.normalise(from + 8 * start, m, buffer);
    const std::size_t done = feed_blocks(state, buffer, 8 * m, kernels, scratch.words);
    feed_bytes(state, buffer + done, 8 * m - done);
  }
}

// ---- Threads -----------------------------------------------------------------
// A run is cut into stretches of a few consecutive blocks, and the pool's
// threads (thread-pool.h) take them one at a time, the lowest that nobody
// has taken yet, from one counter, until none is left: that counter is
// the only scheduler. A stretch goes through its blocks bit by bit: stage
// 0 for each block, then stage 1, ... then the polynomial. After each
// stage it needs that bit of its first block's start, which is the bit the
// stretch before it ended with: the stretches pass these bits on like a
// wave, so no thread waits for all the others between stages, only for
// the stretch before its own, and only if that one is behind. The wave
// runs over the whole run without a break, its marks kept in a ring of
// slots that later stretches reuse. A stretch only ever waits for one
// taken before it; a descheduled thread holds up the stretches after its
// own for a while, but not the end of the call, which waits only for the
// threads that have started.
//
// What a stretch adds to the state does not wait for the wave: a stretch's
// sum, times the multiplier's power over the stretches after it, is added
// into its thread's total, and the totals are summed at the end. The sums
// are taken mod 2^64, so their order does not matter and the state comes
// out bit for bit the same.

namespace {

// Enough blocks per stretch that the wave's hand-overs (a cache line from
// another core at every stage) are a small part of a stretch's work, few
// enough that each stage finds the stretch's scratch near the first-level
// cache: a stage sweeps the scratch of all the stretch's blocks. On 64 MB
// and 7 threads (AMD EPYC, Zen 3), 3 blocks were about 13% faster than 8
// (medians of ten runs), with 2, 4 and 6 in between, and taking the next
// stretch early to prefetch its bytes gained nothing more.
constexpr std::size_t blocks_per_stretch = 3;
constexpr std::size_t stretch_bytes = blocks_per_stretch * fast_block_bytes;
// The wave's slots: stretch s uses slot s % wave_slots. A slot is taken
// over only once the stretch that last had it has passed on all its bits,
// which is long done with more slots than threads.
constexpr std::size_t wave_slots = 256;
constexpr std::size_t max_threads = 64;
// A slot's mark is one word that its stretch writes once a stage, so that
// the stretch after it reads one cache line once, not a line being written
// in pieces: the end bits of the stages passed on (bit 8 * lane + stage) in
// the low 16 bits, above them the progress, which is the stretch's number
// times 16 plus the stages passed on. Progress never goes back when a later
// stretch takes the slot over.
constexpr int progress_shift = 16;

std::uint64_t progress(std::uint64_t stretch, int stages) {
  return (stretch << 4 | static_cast<std::uint64_t>(stages)) << progress_shift;
}

// Two cache lines a slot: some CPUs fetch lines in pairs. A thread that
// waits for a slot's mark, should it have to sleep, sleeps in the slot's
// own room: the stretch that writes the mark wakes only its own waiters,
// not every thread that sleeps for another slot.
struct alignas(128) stretch_wave {
  std::atomic<std::uint64_t> mark{0};
  wait_room room;
};

// What one thread needs for the stretch it holds, on cache lines of its own:
// the flips and masks change at every stage.
struct alignas(64) thread_slot {
  std::uint64_t* scratch;     // blocks_per_stretch blocks' scratch
  unsigned char* normalised;  // doubles' patterns, blocks_per_stretch blocks
  unsigned mask[blocks_per_stretch][2];
  unsigned flips[blocks_per_stretch][2];
  std::uint64_t sums[blocks_per_stretch][2];
  // What this thread's stretches add to the state at the run's end.
  std::uint64_t total[2];
};

struct threaded_run {
  const block_kernels* kernels;
  const unsigned char* data;
  bool doubles;
  std::size_t stretches;
  unsigned start_low[2];
  std::uint64_t stretch_power[2];  // P^stretch_bytes of each lane
  alignas(64) std::atomic<std::size_t> next_stretch{0};
  stretch_wave wave[wave_slots];
  thread_slot slots[max_threads];
};

void block_stage(const threaded_run& run, thread_slot& slot, std::size_t stretch,
                 std::size_t j, int stage) {
  const block_kernels& kernels = *run.kernels;
  std::uint64_t* scratch = slot.scratch + j * block_scratch_words;
  const unsigned char* bytes = run.data + stretch * stretch_bytes + j * fast_block_bytes;
  if (run.doubles) {
    unsigned char* own = slot.normalised + j * fast_block_bytes;
    if (stage == 0) kernels.normalise(bytes, fast_block_bytes / 8, own);
    bytes = own;
  }
  if (stage == 0) kernels.block.prepare(bytes, scratch);
  kernels.block.resolve(stage, scratch, slot.mask[j], slot.flips[j]);
  if (stage == 8) kernels.block.finish(bytes, scratch, feed_tables(), slot.sums[j]);
}

// Waits until `mark` reaches `target` (the stretch before has passed on
// the bits of a stage, or a slot's last stretch all of its bits) and
// answers the mark.
std::uint64_t wait_for_mark(stretch_wave& slot, std::uint64_t target) {
  std::uint64_t seen = 0;
  wait_in_room(slot.room, [&] {
    seen = slot.mark.load(std::memory_order_acquire);
    return seen >= target;
  });
  return seen;
}

void run_stretch(threaded_run& run, thread_slot& slot, std::size_t stretch) {
  stretch_wave& own = run.wave[stretch % wave_slots];
  if (stretch >= wave_slots) wait_for_mark(own, progress(stretch - wave_slots, 8));
  std::uint64_t end_bits = 0;
  // The mark of the stretch before, as last read: when that stretch is
  // ahead, one read gives the bits of several stages, and each read that is
  // saved is a cache line fetched from another core.
  std::uint64_t before = 0;
  for (int stage = 0; stage <= 8; ++stage) {
    for (std::size_t j = 0; j < blocks_per_stretch; ++j)
      block_stage(run, slot, stretch, j, stage);
    if (stage == 8) break;
    unsigned bits[2] = {(run.start_low[0] >> stage) & 1u,
                        (run.start_low[1] >> stage) & 1u};
    if (stretch > 0) {
      const std::uint64_t needed = progress(stretch - 1, stage + 1);
      if (before < needed)
        before = wait_for_mark(run.wave[(stretch - 1) % wave_slots], needed);
      bits[0] = static_cast<unsigned>(before >> stage) & 1u;
      bits[1] = static_cast<unsigned>(before >> (8 + stage)) & 1u;
    }
    for (int lane = 0; lane < 2; ++lane) {
      for (std::size_t j = 0; j < blocks_per_stretch; ++j) {
        join_plane(bits[lane], slot.flips[j][lane], run.kernels->width,
                   &slot.mask[j][lane], &bits[lane]);
      }
      end_bits |= std::uint64_t{bits[lane]} << (8 * lane + stage);
    }
    own.mark.store(progress(stretch, stage + 1) | end_bits, std::memory_order_release);
    wake_room(own.room);
  }
  const std::uint64_t* block_power = block_powers(fast_block_bytes);
  const std::uint64_t later = run.stretches - 1 - stretch;
  for (int lane = 0; lane < 2; ++lane) {
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < blocks_per_stretch; ++j)
      sum = sum * block_power[lane] + slot.sums[j][lane];
    slot.total[lane] += sum * power(run.stretch_power[lane], later);
  }
}

// Each thread's body: it takes stretches until none is left.
void take_stretches(void* context, unsigned thread) {
  threaded_run& run = *static_cast<threaded_run*>(context);
  thread_slot& slot = run.slots[thread];
  for (;;) {
    const std::size_t stretch = run.next_stretch.fetch_add(1, std::memory_order_relaxed);
    if (stretch >= run.stretches) return;
    run_stretch(run, slot, stretch);
  }
}

// The runs' memory, kept between calls: only R's thread starts a threaded
// run, and a run never calls back into R. A forked child uses its copy of
// the parent's, which holds no lock.
struct run_memory {
  threaded_run run;
  std::uint64_t* scratch = nullptr;
  unsigned char* normalised = nullptr;
  std::size_t slots = 0;
};

run_memory* the_run_memory = nullptr;

void free_slot_memory(run_memory& memory) {
  delete_aligned_array(memory.scratch);
  delete_aligned_array(memory.normalised);
  memory.scratch = nullptr;
  memory.normalised = nullptr;
  memory.slots = 0;
}

run_memory* memory_for(std::size_t slots) {
  if (the_run_memory == nullptr) {
    the_run_memory = new_aligned<run_memory>();
    if (the_run_memory == nullptr) return nullptr;
  }
  run_memory& memory = *the_run_memory;
  if (memory.slots < slots) {
    free_slot_memory(memory);
    constexpr std::size_t slot_words = blocks_per_stretch * block_scratch_words;
    // On cache lines, and aligned for the widest vectors.
    memory.scratch = new_aligned_array<std::uint64_t>(slots * slot_words, 64);
    memory.normalised = new_aligned_array<unsigned char>(slots * stretch_bytes, 64);
    if (memory.scratch == nullptr || memory.normalised == nullptr) {
      free_slot_memory(memory);
      return nullptr;
    }
    memory.slots = slots;
    for (std::size_t i = 0; i < slots; ++i) {
      memory.run.slots[i].scratch = memory.scratch + i * slot_words;
      memory.run.slots[i].normalised = memory.normalised + i * stretch_bytes;
    }
  }
  return &memory;
}

// Feeds as many whole stretches as the run has; returns the bytes fed.
std::size_t feed_stretches(hash_state& state, const unsigned char* data, std::size_t n,
                           bool doubles, const block_kernels& kernels, unsigned threads,
                           unsigned* used) {
  *used = 0;
  if (threads > max_threads) threads = static_cast<unsigned>(max_threads);
  if (threads <= 1 || n < 2 * stretch_bytes) return 0;
  const std::size_t stretches = n / stretch_bytes;
  if (stretches < threads) threads = static_cast<unsigned>(stretches);
  thread_pool* pool = pool_for_this_process(threads);
  if (pool == nullptr) return 0;
  run_memory* memory = memory_for(threads);
  if (memory == nullptr) return 0;
  threaded_run& run = memory->run;
  // Made here, on this thread, before any worker needs them.
  (void)feed_tables();
  (void)block_powers(fast_block_bytes);
  run.kernels = &kernels;
  run.doubles = doubles;
  run.data = data;
  run.stretches = stretches;
  run.start_low[0] = static_cast<unsigned>(state.h1 & 0xffu);
  run.start_low[1] = static_cast<unsigned>(state.h2 & 0xffu);
  run.stretch_power[0] = lane_power(0, stretch_bytes);
  run.stretch_power[1] = lane_power(1, stretch_bytes);
  run.next_stretch.store(0, std::memory_order_relaxed);
  for (std::size_t s = 0; s < wave_slots; ++s)
    run.wave[s].mark.store(0, std::memory_order_relaxed);
  for (unsigned t = 0; t < threads; ++t)
    run.slots[t].total[0] = run.slots[t].total[1] = 0;
  run_on_threads(pool, threads, take_stretches, &run);
  *used = threads;
  state.h1 *= power(run.stretch_power[0], stretches);
  state.h2 *= power(run.stretch_power[1], stretches);
  for (unsigned t = 0; t < threads; ++t) {
    state.h1 += run.slots[t].total[0];
    state.h2 += run.slots[t].total[1];
  }
  return stretches * stretch_bytes;
}

}  // namespace

std::size_t feed_bytes_on_pool(hash_state& state, const void* data, std::size_t n,
                               const block_kernels& kernels, unsigned threads,
                               unsigned* used) {
  return feed_stretches(state, static_cast<const unsigned char*>(data), n, false, kernels,
                        threads, used);
}

std::size_t feed_doubles_on_pool(hash_state& state, const void* data, std::size_t count,
                                 const block_kernels& kernels, unsigned threads,
                                 unsigned* used) {
  return feed_stretches(state, static_cast<const unsigned char*>(data), 8 * count, true,
                        kernels, threads, used) /
         8;
}

void stop_fast_feed_threads() {
  stop_pool();
  if (the_run_memory != nullptr) {
    free_slot_memory(*the_run_memory);
    delete_aligned(the_run_memory);
    the_run_memory = nullptr;
  }
}

namespace {

// Stops the threads as the library is unloaded (library.dynam.unload(), and
// so every reload by pkgload or devtools), before its code is unmapped
// under the workers that sleep in it. A static object's destructor rather
// than R's unload hook R_unload_dravelkin: R finds that hook only through
// dynamic symbol lookup, which the library turns off so that its routines
// are reached by their registered symbols alone. The destructor also runs
// as the process exits, where joining sleeping workers takes microseconds;
// in a forked child it leaves the parent's pool alone.
struct threads_stopper {
  ~threads_stopper() { stop_fast_feed_threads(); }
} stop_threads_at_unload;

}  // namespace

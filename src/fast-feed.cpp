// The drivers of the fast feed: blocks, the serial step that joins their
// pieces' start bits, and the choice of kernels. The method is explained
// in fast-feed.h.
#include "fast-feed.h"

#include <cstring>

#include "aligned-new.h"
#include "kernel-sets.h"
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

// Hints to fetch `lines` cache lines from the address `from`, which is
// given as a number, not made by stepping a pointer past a run's end.
DRAVELKIN_ALWAYS_INLINE void prefetch_lines(std::uintptr_t from, std::size_t lines) {
  for (std::size_t line = 0; line < lines; ++line)
    DRAVELKIN_PREFETCH(reinterpret_cast<const void*>(from + 64 * line));
}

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
    // The next block's doubles, while these are normalised and digested.
    // (The pool's driver fetches its own.)
    prefetch_lines(reinterpret_cast<std::uintptr_t>(from) + 8 * (start + per_buffer),
                   fast_block_bytes / 64);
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
  // On a line of its own: the stretch that writes the mark looks at the
  // room's count after each stage, and on the mark's line that look waits
  // for the line to come back from the thread behind, which reads it.
  alignas(64) wait_room room;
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

// A streamed run's bytes come in a ring of regions that R's thread fills
// while the pool digests the regions before (fast-feed.h): at most this
// many regions in the ring.
constexpr std::size_t max_ring_regions = 8;

// What a streamed run shares between R's thread and the workers.
struct alignas(64) run_stream {
  // Stretches whose bytes are in the ring, from the run's start; a stretch
  // is begun only once it is counted here, so every stretch that a begun
  // one waits for is filled too.
  std::atomic<std::size_t> filled{0};
  std::atomic<bool> cancelled{false};
  wait_room fill_room;
  // Per ring slot: stretches finished (their bytes read for the last time),
  // counted over every region the slot has held.
  std::atomic<std::size_t> finished[max_ring_regions];
  wait_room space_room;
};

struct threaded_run {
  const block_kernels* kernels;
  const unsigned char* data;
  bool doubles;
  std::size_t stretches;
  unsigned threads;  // R's thread included
  // For a streamed run: its ring of regions of region_stretches stretches
  // each, at `data`; 0 regions for a run in memory.
  std::size_t ring_regions;
  std::size_t region_stretches;
  unsigned start_low[2];
  std::uint64_t stretch_power[2];  // P^stretch_bytes of each lane
  alignas(64) std::atomic<std::size_t> next_stretch{0};
  stretch_wave wave[wave_slots];
  thread_slot slots[max_threads];
  run_stream stream;
};

// Where a stretch's bytes are: in memory, or in its region's ring slot.
const unsigned char* stretch_data(const threaded_run& run, std::size_t stretch) {
  if (run.ring_regions == 0) return run.data + stretch * stretch_bytes;
  const std::size_t region = stretch / run.region_stretches;
  const std::size_t within = stretch - region * run.region_stretches;
  return run.data +
         ((region % run.ring_regions) * run.region_stretches + within) * stretch_bytes;
}

void block_stage(const threaded_run& run, thread_slot& slot, const unsigned char* data,
                 std::size_t j, int stage) {
  const block_kernels& kernels = *run.kernels;
  std::uint64_t* scratch = slot.scratch + j * block_scratch_words;
  const unsigned char* bytes = data + j * fast_block_bytes;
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

// A thread that had to wake the one behind it was late: every thread
// behind has waited past its spin and sleeps too, each for the one before
// it. Woken one by one, as each gets its bits, they would pass the wave on
// at a wake-up (tens of microseconds) a stretch, and the threads that take
// the next stretches, behind the sleepers, would fall asleep in turn: the
// wave would crawl to the call's end. So the late thread wakes all of
// them at once: they wake together and find the ones before them running.
void wake_those_behind(threaded_run& run, std::size_t stretch) {
  for (unsigned behind = 1; behind + 1 < run.threads; ++behind)
    wake_room(run.wave[(stretch + behind) % wave_slots].room);
}

// Lines of the next stretch asked for before each block's stage: its 192
// lines over the 24 block stages after the claim.
constexpr std::size_t next_lines_per_stage =
    stretch_bytes / 64 / (8 * blocks_per_stretch);

// Runs a stretch and, with `claimed` not null, takes the thread's next one
// into *claimed. In the middle of a run the next one is taken once this
// one's first stage is passed on, and its bytes are fetched a few lines at
// a time over this one's other stages. A thread's stretches lie apart in
// memory, each block a page of its own, and the transpose reads 32 rows at
// once, which the hardware prefetcher does not follow: each stretch's
// first stage waited on memory. Taken early, 64 MB on 4 threads ran 7%
// faster, and 1:1e8 6% (Zen 3). Not in the first round, while the threads
// are still waking up, nor near the end, where a stretch held by a busy
// thread keeps an idle one waiting: there, the next one is taken after.
DRAVELKIN_ALWAYS_INLINE void run_stretch(threaded_run& run, thread_slot& slot,
                                         std::size_t stretch, std::size_t* claimed) {
  stretch_wave& own = run.wave[stretch % wave_slots];
  if (stretch >= wave_slots) wait_for_mark(own, progress(stretch - wave_slots, 8));
  std::uint64_t end_bits = 0;
  // The mark of the stretch before, as last read: when that stretch is
  // ahead, one read gives the bits of several stages, and each read that is
  // saved is a cache line fetched from another core.
  std::uint64_t before = 0;
  const unsigned char* data = stretch_data(run, stretch);
  const unsigned char* next = nullptr;
  const bool claims_early = claimed != nullptr && stretch >= run.threads &&
                            stretch + 3 * std::size_t{run.threads} < run.stretches;
  const std::uintptr_t mark_before =
      stretch > 0
          ? reinterpret_cast<std::uintptr_t>(&run.wave[(stretch - 1) % wave_slots].mark)
          : 0;
  // The polynomial (stage 8) waits for no other stretch, but runs here, at
  // once: it rereads the blocks' bytes and scratch, which are warm only
  // now. Left owed, to fill the waits of the thread's next stretch, it made
  // long runs on 4 threads 10-20% slower (Zen 3), waits saved and all.
  for (int stage = 0; stage <= 8; ++stage) {
    for (std::size_t j = 0; j < blocks_per_stretch; ++j) {
      if (next != nullptr) {
        prefetch_lines(reinterpret_cast<std::uintptr_t>(next), next_lines_per_stage);
        next += 64 * next_lines_per_stage;
      }
      // The mark of the stretch before, asked for while the stage's last
      // block runs: the wave is close, and the line from the other core
      // would otherwise be waited for at every stage (4 threads 3-4%
      // faster, 7 threads 6%; asked for a block earlier, it came before
      // the mark was written).
      if (j + 1 == blocks_per_stretch && stage < 8 && stretch > 0 &&
          before < progress(stretch - 1, stage + 1))
        prefetch_lines(mark_before, 1);
      block_stage(run, slot, data, j, stage);
    }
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
    // Every wait for this slot's mark ends by the last stage's mark, and
    // only that one pays for the fence, which waits for the mark's cache
    // line to come back from the thread behind, which reads it.
    const bool woke = stage == 7 ? wake_room(own.room) : wake_room_unfenced(own.room);
    if (woke) wake_those_behind(run, stretch);
    if (stage == 0 && claims_early) {
      *claimed = run.next_stretch.fetch_add(1, std::memory_order_relaxed);
      // A ring slot that R's thread has yet to fill is left alone: it
      // writes there with stores that must first take the lines back.
      if (*claimed < run.stretches &&
          (run.ring_regions == 0 ||
           run.stream.filled.load(std::memory_order_relaxed) > *claimed))
        next = stretch_data(run, *claimed);
    }
  }
  if (claimed != nullptr && !claims_early)
    *claimed = run.next_stretch.fetch_add(1, std::memory_order_relaxed);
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
  std::size_t stretch = run.next_stretch.fetch_add(1, std::memory_order_relaxed);
  while (stretch < run.stretches) run_stretch(run, slot, stretch, &stretch);
}

// A streamed stretch is done with its ring slot's bytes. R's thread waits
// only for a whole region to be done, so only the stretch that completes
// one wakes it: a wake-up per stretch would cost it more than its reads.
void stretch_finished(threaded_run& run, std::size_t stretch) {
  run_stream& stream = run.stream;
  const std::size_t region = stretch / run.region_stretches;
  const std::size_t done =
      stream.finished[region % run.ring_regions].fetch_add(1, std::memory_order_acq_rel) +
      1;
  if (done % run.region_stretches == 0) wake_room(stream.space_room);
}

// A streamed run's body: as take_stretches(), each stretch begun once R's
// thread has filled it. When the run is cancelled (R's thread leaves by a
// jump) a stretch that was never filled is left, and so is every one
// after it; a filled one is always finished, since a stretch after it may
// already wait for its bits.
void take_streamed_stretches(void* context, unsigned thread) {
  threaded_run& run = *static_cast<threaded_run*>(context);
  run_stream& stream = run.stream;
  thread_slot& slot = run.slots[thread];
  std::size_t stretch = run.next_stretch.fetch_add(1, std::memory_order_relaxed);
  while (stretch < run.stretches) {
    if (stream.filled.load(std::memory_order_acquire) <= stretch) {
      wait_in_room(stream.fill_room, [&] {
        return stream.filled.load(std::memory_order_acquire) > stretch ||
               stream.cancelled.load(std::memory_order_acquire);
      });
      if (stream.filled.load(std::memory_order_acquire) <= stretch) return;
    }
    const std::size_t this_one = stretch;
    run_stretch(run, slot, this_one, &stretch);
    stretch_finished(run, this_one);
  }
}

// R's thread, waiting for room in the ring, takes a stretch that is filled
// and that no worker has taken, if there is one: it must never take one
// that it has yet to fill itself.
bool help_with_a_stretch(threaded_run& run) {
  std::size_t stretch = run.next_stretch.load(std::memory_order_relaxed);
  if (stretch >= run.stretches ||
      stretch >= run.stream.filled.load(std::memory_order_relaxed))
    return false;
  if (!run.next_stretch.compare_exchange_strong(stretch, stretch + 1,
                                                std::memory_order_relaxed))
    return true;  // Another thread took it: look again.
  run_stretch(run, run.slots[0], stretch, nullptr);
  stretch_finished(run, stretch);
  return true;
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

run_memory* grow_run_memory(std::size_t slots) {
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

// The run's memory for `slots` stretches at a time, grown with the jumping
// signals held (thread-pool.h): neither .Last's own digest nor the exit's
// clean-up may find it half made, or wait for the allocator's lock.
run_memory* memory_for(std::size_t slots) {
  if (the_run_memory != nullptr && the_run_memory->slots >= slots) return the_run_memory;
  sigset_t before;
  hold_jumping_signals(&before);
  run_memory* memory = grow_run_memory(slots);
  release_jumping_signals(&before);
  return memory;
}

// Set while a streamed run's call is open: R code that R's thread runs
// meanwhile (an ALTREP class's region method) may digest a value itself,
// and must then leave the pool and the runs' memory alone. Only R's thread
// reads or writes it.
bool streamed_run_open = false;

// The run's memory made ready for `stretches` stretches from `state`; null
// where no thread can be started.
threaded_run* prepare_run(const hash_state& state, const unsigned char* data,
                          std::size_t stretches, bool doubles,
                          const block_kernels& kernels, unsigned& threads,
                          thread_pool** pool) {
  if (streamed_run_open) return nullptr;
  if (threads > max_threads) threads = static_cast<unsigned>(max_threads);
  if (stretches < threads) threads = static_cast<unsigned>(stretches);
  if (threads <= 1) return nullptr;
  *pool = pool_for_this_process(threads);
  if (*pool == nullptr) return nullptr;
  run_memory* memory = memory_for(threads);
  if (memory == nullptr) return nullptr;
  threaded_run& run = memory->run;
  // Made here, on this thread, before any worker needs them.
  (void)feed_tables();
  (void)block_powers(fast_block_bytes);
  run.kernels = &kernels;
  run.doubles = doubles;
  run.data = data;
  run.stretches = stretches;
  run.threads = threads;
  run.ring_regions = 0;
  run.region_stretches = 0;
  run.start_low[0] = static_cast<unsigned>(state.h1 & 0xffu);
  run.start_low[1] = static_cast<unsigned>(state.h2 & 0xffu);
  run.stretch_power[0] = lane_power(0, stretch_bytes);
  run.stretch_power[1] = lane_power(1, stretch_bytes);
  run.next_stretch.store(0, std::memory_order_relaxed);
  for (std::size_t s = 0; s < wave_slots; ++s)
    run.wave[s].mark.store(0, std::memory_order_relaxed);
  for (unsigned t = 0; t < threads; ++t)
    run.slots[t].total[0] = run.slots[t].total[1] = 0;
  return &run;
}

// The state after the run's stretches, from the threads' totals.
void advance_state(hash_state& state, const threaded_run& run, unsigned threads) {
  state.h1 *= power(run.stretch_power[0], run.stretches);
  state.h2 *= power(run.stretch_power[1], run.stretches);
  for (unsigned t = 0; t < threads; ++t) {
    state.h1 += run.slots[t].total[0];
    state.h2 += run.slots[t].total[1];
  }
}

// Feeds as many whole stretches as the run has; returns the bytes fed.
std::size_t feed_stretches(hash_state& state, const unsigned char* data, std::size_t n,
                           bool doubles, const block_kernels& kernels, unsigned threads,
                           unsigned* used) {
  *used = 0;
  if (threads <= 1 || n < 2 * stretch_bytes) return 0;
  const std::size_t stretches = n / stretch_bytes;
  thread_pool* pool = nullptr;
  threaded_run* run =
      prepare_run(state, data, stretches, doubles, kernels, threads, &pool);
  if (run == nullptr) return 0;
  run_on_threads(pool, threads, take_stretches, run);
  *used = threads;
  advance_state(state, *run, threads);
  return stretches * stretch_bytes;
}

}  // namespace

struct streamed_run {
  threaded_run* run;
  unsigned threads;
  pool_call call;
  bool open;
  // Per ring slot, the stretches of every region it has been given; the
  // slot is free once as many have finished.
  std::size_t given[max_ring_regions];
};

namespace {
streamed_run the_streamed_run;
}  // namespace

std::size_t streamed_region_stretches(std::size_t ring_bytes, std::size_t regions) {
  if (regions > max_ring_regions) regions = max_ring_regions;
  return ring_bytes / regions / stretch_bytes;
}

static_assert(streamed_stretch_bytes == stretch_bytes, "one stretch, two names");

streamed_run* open_streamed_run(const hash_state& state, unsigned char* ring,
                                std::size_t ring_regions, std::size_t region_stretches,
                                std::size_t stretches, bool doubles,
                                const block_kernels& kernels, unsigned threads,
                                unsigned* used) {
  *used = 0;
  if (ring_regions < 2 || ring_regions > max_ring_regions || region_stretches == 0 ||
      stretches < 2)
    return nullptr;
  thread_pool* pool = nullptr;
  threaded_run* run =
      prepare_run(state, ring, stretches, doubles, kernels, threads, &pool);
  if (run == nullptr) return nullptr;
  run->ring_regions = ring_regions;
  run->region_stretches = region_stretches;
  run_stream& stream = run->stream;
  stream.filled.store(0, std::memory_order_relaxed);
  stream.cancelled.store(false, std::memory_order_relaxed);
  streamed_run& streamed = the_streamed_run;
  for (std::size_t r = 0; r < max_ring_regions; ++r) {
    stream.finished[r].store(0, std::memory_order_relaxed);
    streamed.given[r] = 0;
  }
  streamed.run = run;
  streamed.threads = threads;
  streamed.open = true;
  streamed_run_open = true;
  open_call(pool, threads, take_streamed_stretches, run, &streamed.call);
  *used = threads;
  return &streamed;
}

unsigned char* streamed_region(streamed_run* streamed, std::size_t region) {
  threaded_run& run = *streamed->run;
  run_stream& stream = run.stream;
  const std::size_t slot = region % run.ring_regions;
  const std::size_t given = streamed->given[slot];
  while (stream.finished[slot].load(std::memory_order_acquire) < given) {
    if (help_with_a_stretch(run)) continue;
    wait_in_room(stream.space_room, [&] {
      return stream.finished[slot].load(std::memory_order_acquire) >= given;
    });
  }
  return const_cast<unsigned char*>(run.data) +
         slot * run.region_stretches * stretch_bytes;
}

void streamed_region_filled(streamed_run* streamed, std::size_t region,
                            std::size_t stretches) {
  threaded_run& run = *streamed->run;
  streamed->given[region % run.ring_regions] += stretches;
  run.stream.filled.fetch_add(stretches, std::memory_order_release);
  wake_room(run.stream.fill_room);
}

void close_streamed_run(streamed_run* streamed, hash_state* state) {
  if (!streamed->open) return;
  threaded_run& run = *streamed->run;
  if (state != nullptr) {
    // Every stretch is filled: this thread takes what is left.
    take_streamed_stretches(&run, 0);
  } else {
    run.stream.cancelled.store(true, std::memory_order_release);
    wake_room(run.stream.fill_room);
  }
  // Marked closed first: a signal held back during the call is handled
  // as close_call() restores the mask, and its R handler may leave from
  // there by a jump, once every worker has left.
  streamed->open = false;
  streamed_run_open = false;
  close_call(&streamed->call);
  if (state != nullptr) advance_state(*state, run, streamed->threads);
}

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

void prepare_fast_feed() {
  (void)feed_tables();
  (void)block_powers(fast_block_bytes);
  // A whole block, then one of each shorter size, as a run's end takes them.
  alignas(64) static const unsigned char
      zeros[fast_block_bytes + short_block_bytes + shortest_block_bytes] = {};
  std::size_t count = 0;
  const block_kernels* const* sets = usable_kernel_sets(&count);
  for (std::size_t i = 0; i < count; ++i) {
    hash_state state = hash_start;
    feed_bytes_fast(state, zeros, sizeof zeros, *sets[i]);
    feed_doubles_fast(state, zeros, sizeof zeros / 8, *sets[i]);
  }
}

// The ring, beside the runs' memory: both are kept from one digest to the
// next and freed with the threads.
namespace {
unsigned char* the_ring = nullptr;
std::size_t the_ring_bytes = 0;

void free_ring() {
  delete_aligned_array(the_ring);
  the_ring = nullptr;
  the_ring_bytes = 0;
}
}  // namespace

unsigned char* streamed_ring(std::size_t bytes) {
  if (streamed_run_open) return nullptr;
  if (the_ring_bytes >= bytes) return the_ring;
  // Made with the jumping signals held, as the runs' memory is.
  sigset_t before;
  hold_jumping_signals(&before);
  free_ring();
  the_ring = new_aligned_array<unsigned char>(bytes, 64);
  if (the_ring != nullptr) the_ring_bytes = bytes;
  release_jumping_signals(&before);
  return the_ring;
}

void stop_fast_feed_threads() {
  stop_pool();
  free_ring();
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

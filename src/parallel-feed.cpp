// The drivers of the fast feed: blocks, the serial step that joins their
// planes' starting bits, and the choice of kernels. The method is explained
// in parallel-feed.h.
#include "parallel-feed.h"

#include <cstring>

#include "block-driver.h"
#include "thread-pool.h"

#include <atomic>
#include <new>
#include <thread>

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
      // Signed 16-bit pieces: each piece's sign is borrowed from the rest.
      std::uint64_t rest = t.powers[lane][j];
      for (int p = 0; p < 4; ++p) {
        const std::int16_t piece = static_cast<std::int16_t>(rest & 0xffffu);
        t.pieces[lane][p][j] = piece;
        rest = (rest - static_cast<std::uint64_t>(static_cast<std::int64_t>(piece))) >> 16;
      }
    }
  }
  return t;
}

}  // namespace

const poly_tables& feed_tables() {
  static const poly_tables tables = make_tables();
  return tables;
}

std::uint64_t lane_power(int lane, std::uint64_t n) {
  return power(lane == 0 ? lane1_multiplier : lane2_multiplier, n);
}

const block_kernels* const* available_kernels(std::size_t* count) {
#if DRAVELKIN_X86_KERNELS
  // The AVX2 table is only made where the CPU has AVX2: even filling it
  // runs code compiled for AVX2.
  static const bool avx2_usable = cpu_has_avx2();
  static const block_kernels sse2 = sse2_kernels();
  static const block_kernels avx2 = avx2_usable ? avx2_kernels() : sse2;
  static const block_kernels portable = portable_kernels();
  static const block_kernels* const with_avx2[] = {&avx2, &sse2, &portable};
  static const block_kernels* const without_avx2[] = {&sse2, &portable};
  *count = avx2_usable ? 3 : 2;
  return avx2_usable ? with_avx2 : without_avx2;
#else
  static const block_kernels portable = portable_kernels();
  static const block_kernels* const only[] = {&portable};
  *count = 1;
  return only;
#endif
}

const block_kernels& best_kernels() {
  std::size_t count;
  return *available_kernels(&count)[0];
}

const block_kernels& plain_kernels() {
  std::size_t count;
  const block_kernels* const* all = available_kernels(&count);
  return *all[count - 1];
}

void join_plane(unsigned start_bit, unsigned parity, std::size_t width, unsigned* mask,
                unsigned* end_bit) {
  unsigned bit = start_bit & 1u;
  unsigned m = 0;
  for (std::size_t s = 0; s < width; ++s) {
    if (bit) m |= 1u << s;
    bit ^= (parity >> s) & 1u;
  }
  *mask = m;
  *end_bit = bit;
}

void run_block(const block_kernels& kernels, const unsigned char* bytes, std::size_t nv,
               const block_scratch& scratch, hash_state& state) {
  kernels.to_planes(bytes, nv, scratch.byte_planes);
  const unsigned start_low[2] = {static_cast<unsigned>(state.h1 & 0xffu),
                                 static_cast<unsigned>(state.h2 & 0xffu)};
  unsigned mask[2] = {0, 0};
  for (int k = 0; k <= 8; ++k) {
    unsigned parity[2] = {0, 0};
    kernels.planes(k, scratch.byte_planes, scratch.low, scratch.product, nv, mask, parity);
    if (k == 8) break;
    for (int lane = 0; lane < 2; ++lane) {
      unsigned end_bit;
      join_plane(start_low[lane] >> k, parity[lane], kernels.width, &mask[lane], &end_bit);
    }
  }
  std::uint64_t sums[2];
  kernels.polynomial(bytes, scratch.low[0], scratch.low[1], nv, feed_tables(), sums);
  const std::uint64_t n = 64 * kernels.width * nv;
  state.h1 = state.h1 * lane_power(0, n) + sums[0];
  state.h2 = state.h2 * lane_power(1, n) + sums[1];
}

namespace {

// One thread's scratch for blocks of up to single_block_bytes, on its stack.
struct local_scratch {
  alignas(64) std::uint64_t words[5 * single_block_bytes / 8];
  block_scratch view() {
    constexpr std::size_t plane_words = single_block_bytes / 8;
    return block_scratch{words, {words + plane_words, words + 2 * plane_words},
                         {words + 3 * plane_words, words + 4 * plane_words}};
  }
};

// Feeds whole blocks of `bytes` (a multiple of 64 * width bytes at most
// single_block_bytes); returns how many bytes it fed.
std::size_t feed_blocks(hash_state& state, const unsigned char* bytes, std::size_t n,
                        const block_kernels& kernels, const block_scratch& scratch) {
  const std::size_t unit = 64 * kernels.width;
  const std::size_t nv_full = single_block_bytes / unit;
  std::size_t done = 0;
  while (n - done >= unit) {
    std::size_t nv = (n - done) / unit;
    if (nv > nv_full) nv = nv_full;
    run_block(kernels, bytes + done, nv, scratch, state);
    done += nv * unit;
  }
  return done;
}

}  // namespace

void feed_bytes_fast(hash_state& state, const void* data, std::size_t n,
                     const block_kernels& kernels) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (n < fast_feed_minimum) {
    feed_bytes(state, bytes, n);
    return;
  }
  local_scratch scratch;
  const std::size_t done = feed_blocks(state, bytes, n, kernels, scratch.view());
  feed_bytes(state, bytes + done, n - done);
}

void normalise_doubles(const unsigned char* from, std::size_t count, unsigned char* to) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t pattern = double_pattern(double_bits(from + 8 * i));
    // Least significant byte first, whatever the host's order.
    for (int j = 0; j < 8; ++j) to[8 * i + j] = static_cast<unsigned char>(pattern >> (8 * j));
  }
}

void feed_doubles_fast(hash_state& state, const void* data, std::size_t count,
                       const block_kernels& kernels) {
  const unsigned char* from = static_cast<const unsigned char*>(data);
  if (8 * count < fast_feed_minimum) {
    feed_double_run(state, from, count);
    return;
  }
  local_scratch scratch;
  alignas(64) unsigned char buffer[single_block_bytes];
  constexpr std::size_t per_buffer = single_block_bytes / 8;
  for (std::size_t start = 0; start < count; start += per_buffer) {
    const std::size_t m = count - start < per_buffer ? count - start : per_buffer;
    normalise_doubles(from + 8 * start, m, buffer);
    const std::size_t done = feed_blocks(state, buffer, 8 * m, kernels, scratch.view());
    feed_bytes(state, buffer + done, 8 * m - done);
  }
}

// ---- Threads -----------------------------------------------------------------
// A run is cut into batches of blocks, and a batch into one share of
// consecutive blocks per thread. A share goes through its blocks plane by
// plane: byte planes and plane 0, planes 1 to 7, then the polynomial. After
// each plane it needs the plane's starting bit at its first block, which is
// the bit the share before it ended with: the shares pass these bits on
// like a wave, so no thread waits for all the others between planes, only
// for the one before it, and only if that one is behind. A share is a task
// of the pool: one that no thread has started is taken by the first thread
// that is free, always the lowest such share first, so the wave always
// moves and a descheduled thread costs its share, not the run.

namespace {

constexpr std::size_t threaded_block_bytes = 8192;
// Enough blocks per share that the wave's hand-overs are a small part of
// a share's work, few enough that a share's planes stay in its thread's
// second-level cache.
constexpr std::size_t blocks_per_share = 8;
constexpr std::size_t max_shares = 64;
constexpr std::size_t max_batch_blocks = max_shares * blocks_per_share;

struct alignas(64) share_wave {
  // How many planes this share has joined; its end bits below are valid
  // for those planes.
  std::atomic<int> joined{0};
  unsigned end_bits[2][8];
};

struct threaded_batch {
  const block_kernels* kernels;
  const unsigned char* data;
  bool doubles;
  std::size_t nv;
  std::size_t blocks;
  std::size_t shares;
  unsigned start_low[2];
  std::uint64_t* scratch;
  unsigned char* normalised;
  share_wave wave[max_shares];
  unsigned mask[max_batch_blocks][2];
  unsigned parity[max_batch_blocks][2];
  std::uint64_t sums[max_batch_blocks][2];
};

constexpr std::size_t block_scratch_words = 5 * threaded_block_bytes / 8;

void block_stage(threaded_batch& batch, std::size_t i, int stage) {
  const block_kernels& kernels = *batch.kernels;
  std::uint64_t* words = batch.scratch + i * block_scratch_words;
  constexpr std::size_t plane_words = threaded_block_bytes / 8;
  const block_scratch scratch{words, {words + plane_words, words + 2 * plane_words},
                              {words + 3 * plane_words, words + 4 * plane_words}};
  const unsigned char* bytes = batch.data + i * threaded_block_bytes;
  if (batch.doubles) {
    unsigned char* own = batch.normalised + i * threaded_block_bytes;
    if (stage == 0) normalise_doubles(bytes, threaded_block_bytes / 8, own);
    bytes = own;
  }
  if (stage == 0) kernels.to_planes(bytes, batch.nv, scratch.byte_planes);
  kernels.planes(stage, scratch.byte_planes, scratch.low, scratch.product, batch.nv,
                 batch.mask[i], batch.parity[i]);
  if (stage == 8) {
    kernels.polynomial(bytes, scratch.low[0], scratch.low[1], batch.nv, feed_tables(),
                       batch.sums[i]);
  }
}

void share_task(void* context, std::size_t share) {
  threaded_batch& batch = *static_cast<threaded_batch*>(context);
  const std::size_t first = batch.blocks * share / batch.shares;
  const std::size_t last = batch.blocks * (share + 1) / batch.shares;
  share_wave& own = batch.wave[share];
  for (int stage = 0; stage <= 8; ++stage) {
    for (std::size_t i = first; i < last; ++i) block_stage(batch, i, stage);
    if (stage == 8) break;
    unsigned bits[2] = {(batch.start_low[0] >> stage) & 1u, (batch.start_low[1] >> stage) & 1u};
    if (share > 0) {
      const share_wave& before = batch.wave[share - 1];
      unsigned spins = 0;
      while (before.joined.load(std::memory_order_acquire) <= stage) {
        if (++spins % 1024 == 0) std::this_thread::yield();
      }
      bits[0] = before.end_bits[0][stage];
      bits[1] = before.end_bits[1][stage];
    }
    for (int lane = 0; lane < 2; ++lane) {
      for (std::size_t i = first; i < last; ++i) {
        join_plane(bits[lane], batch.parity[i][lane], batch.kernels->width,
                   &batch.mask[i][lane], &bits[lane]);
      }
      own.end_bits[lane][stage] = bits[lane];
    }
    own.joined.store(stage + 1, std::memory_order_release);
  }
}

// The batch's memory, kept between calls: only R's thread starts a
// threaded run, and a run never calls back into R.
struct batch_memory {
  threaded_batch batch;
  std::uint64_t* scratch = nullptr;
  unsigned char* normalised = nullptr;
  std::size_t blocks = 0;
};

batch_memory* memory_for(std::size_t blocks) {
  static batch_memory* memory = nullptr;
  if (memory == nullptr) {
    memory = new (std::nothrow) batch_memory;
    if (memory == nullptr) return nullptr;
  }
  if (memory->blocks < blocks) {
    delete[] memory->scratch;
    delete[] memory->normalised;
    memory->scratch = new (std::nothrow) std::uint64_t[blocks * block_scratch_words + 8];
    memory->normalised = new (std::nothrow) unsigned char[blocks * threaded_block_bytes];
    memory->blocks = blocks;
    if (memory->scratch == nullptr || memory->normalised == nullptr) {
      delete[] memory->scratch;
      delete[] memory->normalised;
      memory->scratch = nullptr;
      memory->normalised = nullptr;
      memory->blocks = 0;
      return nullptr;
    }
  }
  return memory;
}

// Feeds as many whole threaded blocks as it can; returns the bytes fed.
std::size_t feed_batches(hash_state& state, const unsigned char* data, std::size_t n,
                         bool doubles, const block_kernels& kernels, unsigned threads) {
  if (threads > max_shares) threads = static_cast<unsigned>(max_shares);
  if (threads <= 1 || n < 2 * threaded_block_bytes) return 0;
  thread_pool* pool = pool_for_this_process(threads);
  if (pool == nullptr) return 0;
  batch_memory* memory = memory_for(blocks_per_share * threads);
  if (memory == nullptr) return 0;
  threaded_batch& batch = memory->batch;
  batch.kernels = &kernels;
  batch.doubles = doubles;
  batch.nv = threaded_block_bytes / (64 * kernels.width);
  // Aligned for the widest vectors.
  batch.scratch = reinterpret_cast<std::uint64_t*>(
      (reinterpret_cast<std::uintptr_t>(memory->scratch) + 63) & ~std::uintptr_t{63});
  batch.normalised = memory->normalised;
  // Made here, on this thread, before any worker needs them.
  (void)feed_tables();
  const std::uint64_t block_power[2] = {lane_power(0, threaded_block_bytes),
                                        lane_power(1, threaded_block_bytes)};
  std::size_t done = 0;
  while (n - done >= 2 * threaded_block_bytes) {
    std::size_t blocks = (n - done) / threaded_block_bytes;
    if (blocks > blocks_per_share * threads) blocks = blocks_per_share * threads;
    batch.data = data + done;
    batch.blocks = blocks;
    batch.shares = blocks < threads ? blocks : threads;
    batch.start_low[0] = static_cast<unsigned>(state.h1 & 0xffu);
    batch.start_low[1] = static_cast<unsigned>(state.h2 & 0xffu);
    for (std::size_t s = 0; s < batch.shares; ++s) {
      batch.wave[s].joined.store(0, std::memory_order_relaxed);
    }
    run_round(pool, static_cast<unsigned>(batch.shares), batch.shares, share_task, &batch);
    for (std::size_t i = 0; i < blocks; ++i) {
      state.h1 = state.h1 * block_power[0] + batch.sums[i][0];
      state.h2 = state.h2 * block_power[1] + batch.sums[i][1];
    }
    done += blocks * threaded_block_bytes;
  }
  return done;
}

}  // namespace

void feed_bytes_threaded(hash_state& state, const void* data, std::size_t n,
                         const block_kernels& kernels, unsigned threads) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const std::size_t done = feed_batches(state, bytes, n, false, kernels, threads);
  // What the batches leave (the last block or two, or the whole run where
  // no pool can be had, as in a forked child) goes through the serial step,
  // which on one thread is faster than the fast feed on the CPUs measured.
  feed_bytes(state, bytes + done, n - done);
}

void feed_doubles_threaded(hash_state& state, const void* data, std::size_t count,
                           const block_kernels& kernels, unsigned threads) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const std::size_t done = feed_batches(state, bytes, 8 * count, true, kernels, threads);
  feed_double_run(state, bytes + done, count - done / 8);
}

// The two digests' walks over R values, on R's thread. hash() feeds a
// value's type, its payload (by a table indexed by R's type code: lengths
// and elements, strings as their stored bytes, lists element by element)
// and then the six attributes it sees; hash_raw() feeds a raw vector's
// bytes alone. ALTREP vectors are read region by region, never expanded,
// and both walks check for interrupts as they go. The byte steps
// themselves are in stream.h.
//
// Long runs (elements in memory, or long region reads of an ALTREP
// vector) are fed the way route_for_run() below says, asked once per
// vector: the serial step, the fast feed on this thread or on the pool
// (feed-route.h decides; fast-feed.h feeds). Everything else takes the
// serial step directly.
#include "hash.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <R_ext/Utils.h>
#include <Rversion.h>

#include <cpp4r/protect.hpp>

#include "fast-feed.h"
#include "feed-route.h"
#include "kernel-sets.h"
#include "run-settings.h"
#include "stream.h"
#include "thread-pool.h"

namespace {

const SEXP* hashed_attributes() {
  // Filled on the first walk that reaches an attribute part; R never frees
  // symbols, so the table stays valid for the life of the process.
  static const SEXP symbols[6] = {R_NamesSymbol,  R_ClassSymbol, R_RowNamesSymbol,
                                  R_LevelsSymbol, R_DimSymbol,   R_DimNamesSymbol};
  return symbols;
}

// A refusal says what was refused; where it sits in the value and what to
// key instead takes a second walk, written in R (refusal_error() in
// R/refusal.R), which raises the error itself as a classed condition. The
// digest pays for it only once it has failed. Should that function return,
// the format's message goes out alone.
[[noreturn]] void refuse_type(SEXPTYPE type) {
  SEXP package = PROTECT(Rf_mkString("dravelkin"));
  SEXP namespace_env = PROTECT(R_FindNamespace(package));
  SEXP type_name = PROTECT(Rf_mkString(Rf_type2char(type)));
  // Looked up by name in the namespace, where lazy loading keeps it as a
  // promise that evaluation forces.
  SEXP call = PROTECT(Rf_lang2(Rf_install("refusal_error"), type_name));
  Rf_eval(call, namespace_env);
  UNPROTECT(4);
  Rf_error(
      "Can't hash objects of type '%s'. hash() only supports atomic vectors, lists, "
      "and their attributes (which covers data frames, factors, and nested lists "
      "thereof).",
      Rf_type2char(type));
}

[[noreturn]] void refuse_altrep_read(SEXP x) {
  Rf_error("Can't read elements of an ALTREP vector of type '%s'.",
           Rf_type2char(TYPEOF(x)));
}

// Ctrl-C must stop a long digest within a moment, so the walks ask R about
// pending interrupts after every `interrupt_interval` bytes fed (each value
// also counts `value_cost` bytes for its tag and attribute lookups, so long
// lists of small values are covered too). At the serial step's speed of
// 0.4 to 1 GB/s that is a few milliseconds between checks, and the check
// itself is far too rare to show in the digest's speed.
constexpr std::size_t interrupt_interval = std::size_t{1} << 22;
constexpr std::size_t value_cost = 64;

struct interrupt_meter {
  std::size_t unchecked = 0;
  // How long runs are fed: the kernels read once the walk meets its first
  // run long enough for them, the threads once it meets one long enough for
  // the pool (feed-route.h).
  bool kernels_read = false;
  bool threads_read = false;
  // Whether `settings` holds the kernel settings: read by the first run
  // that needs them, or by the first window long enough for the kernels
  // (which does not count as a run for the reports).
  bool settings_read = false;
  run_settings settings = {1, nullptr, false};
  // How the vector being fed was actually fed, for its report.
  feed_taken taken;
  // How deep the walk is in the value, counting lists and attributes.
  unsigned depth = 0;
  // Whether `symbol_attributes` says which of the attribute symbols carry
  // attributes of their own (bit i for hashed_attributes()[i]): asked of R
  // once a walk, and again after any R code has run in it.
  bool symbols_read = false;
  unsigned symbol_attributes = 0;
};

// Tells R code how a vector's runs were fed, under
// options(dravelkin.verbose): report_route() in R/verbose.R signals the
// message. It comes after the vector is fed, so that it names what ran
// (feed-route.h); its handlers run on this thread, with no thread at work,
// and one that leaves (tryCatch()) does so through R's jump, as an error
// would.
void report_route(const feed_route& route, const feed_taken& taken, std::size_t bytes) {
  std::size_t count;
  const block_kernels* const* usable = usable_kernel_sets(&count);
  SEXP usable_names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    SET_STRING_ELT(usable_names, static_cast<R_xlen_t>(i), Rf_mkChar(usable[i]->name));
  }
  const feed_way way = way_taken(taken);
  const unsigned threads = way == feed_way::pool ? taken.pool_threads : 1;
  const block_kernels* kernels = way == feed_way::serial_step ? nullptr : route.kernels;
  SEXP package = PROTECT(Rf_mkString("dravelkin"));
  SEXP namespace_env = PROTECT(R_FindNamespace(package));
  SEXP call = PROTECT(Rf_lang6(Rf_install("report_route"),
                               PROTECT(Rf_ScalarReal(static_cast<double>(bytes))),
                               PROTECT(Rf_mkString(feed_way_name(way))),
                               PROTECT(Rf_ScalarInteger(static_cast<int>(threads))),
                               PROTECT(kernels == nullptr ? Rf_ScalarString(R_NaString)
                                                          : Rf_mkString(kernels->name)),
                               usable_names));
  Rf_eval(call, namespace_env);
  UNPROTECT(8);
}

// The report of a run in the walk: its handlers are R code, which may
// change what the walk has kept of R's state.
void report_run(interrupt_meter& meter, const feed_route& route, std::size_t bytes) {
  report_route(route, meter.taken, bytes);
  meter.symbols_read = false;
}

// A vector's route, and whether its report is due once it is fed.
struct chosen_route {
  feed_route route;
  bool reported;
};

// The route for a run of `bytes` bytes: the serial step for a short one,
// without asking R anything; for a longer one, what the settings say, each
// read from R the first time a walk meets a run that needs it. A run
// shorter than that takes the kernels' shortest blocks where it is long
// enough for them and the walk has read the settings already (feed-route.h).
// Each run that reads the settings, or takes kernels, is reported under
// options(dravelkin.verbose).
chosen_route route_for_run(interrupt_meter& meter, std::size_t bytes) {
  const bool reads_settings = bytes >= kernel_route_minimum;
  if (!reads_settings && (!meter.kernels_read || bytes < shortest_block_bytes)) {
    return {serial_route, false};
  }
  if (!meter.kernels_read) {
    if (!meter.settings_read) meter.settings = read_kernel_settings();
    meter.settings_read = true;
    meter.kernels_read = true;
  }
  if (bytes >= fast_route_minimum && !meter.threads_read) {
    read_thread_settings(meter.settings);
    meter.threads_read = true;
  }
  const feed_route route = route_for(meter.settings, bytes);
  return {route, meter.settings.verbose &&
                     (reads_settings || route.way != feed_way::serial_step)};
}

// Threads only run inside the routed feeds (feed-route.h), never across an
// interrupt check.
void feed_run_u32(hash_state& state, const feed_route& route, const void* data,
                  std::size_t count, feed_taken& taken) {
#if DRAVELKIN_BIG_ENDIAN
  // Each element goes through the shifts; the kernels read bytes as they
  // lie.
  (void)route;
  (void)taken;
  feed_u32_run(state, data, count);
#else
  // Memory already holds each element least significant byte first.
  feed_bytes_routed(state, route, data, 4 * count, taken);
#endif
}

// An interrupt leaves through R's own jump, like any R error in the walk;
// the caller must hold nothing that needs releasing, or guard the call.
inline void count_work(interrupt_meter& meter, std::size_t bytes) {
  meter.unchecked += bytes;
  if (meter.unchecked >= interrupt_interval) {
    meter.unchecked = 0;
    R_CheckUserInterrupt();
  }
}

// ---- The window ---------------------------------------------------------------
// Most values' streams are many short pieces: a type, a length, a string of
// ten bytes, an attribute's name. Fed one by one they all take the serial
// step, however long the stream. The walk instead writes them into a window
// in its own frame, and each time the window holds a whole block, the
// kernels take it (on this CPU's best set, where that beats the serial step
// on one thread): the same bytes in the same order, so the digest is the
// same. Long runs do not pass through it: the window is fed first, and the
// run then goes its own way (route_for_run()).
//
// A value whose stream stays shorter than the kernels' shortest block never
// reads the settings; a longer one reads the instruction set once, as a run
// from 1 KB would, but only a run counts for the verbose reports.
constexpr std::size_t window_bytes = fast_block_bytes;
// Room past the block for one multi-byte value or short string, so that
// writing one never has to look where the block ends.
constexpr std::size_t window_slack = 64;

// The first bytes of a stream go straight to the lanes, and the window
// takes over only from here: where pieces are short, the serial step's
// multiplies run in the shadow of the walk's own work (its calls into R,
// its loads from scattered memory) and cost next to nothing, and a value
// of a few hundred bytes (a function's arguments, as a cache keys them) is
// fastest that way. Past this, a value is long enough that the kernels'
// speed over its bytes pays for the window.
constexpr std::size_t direct_bytes_limit = shortest_block_bytes;

struct walk_stream {
  hash_state state;
  std::size_t used;
  // While `direct`, bytes go to the lanes, and `direct_bytes` counts them.
  bool direct;
  std::size_t direct_bytes;
  alignas(64) unsigned char window[window_bytes + window_slack];
};

// Whether the next n bytes go straight to the lanes.
DRAVELKIN_ALWAYS_INLINE bool feeds_direct(walk_stream& out, std::size_t n) {
  if (!out.direct) return false;
  if (out.direct_bytes < direct_bytes_limit) {
    out.direct_bytes += n;
    return true;
  }
  out.direct = false;
  return false;
}

// The kernels that take `bytes` of the window, or null for the serial step.
const block_kernels* window_kernels(interrupt_meter& meter, std::size_t bytes) {
  if (bytes < shortest_block_bytes) return nullptr;
  if (!meter.settings_read) {
    meter.settings = read_kernel_settings();
    meter.settings_read = true;
  }
  const feed_route route = route_for(meter.settings, bytes);
  return route.way != feed_way::serial_step && route.rest_on_kernels ? route.kernels
                                                                     : nullptr;
}

// Feeds what the window holds and empties it.
void flush_window(walk_stream& out, interrupt_meter& meter) {
  const std::size_t bytes = out.used;
  out.used = 0;
  const block_kernels* kernels = window_kernels(meter, bytes);
  if (kernels != nullptr) {
    feed_bytes_fast(out.state, out.window, bytes, *kernels);
  } else {
    feed_bytes(out.state, out.window, bytes);
  }
}

// Once the window holds a whole block: that block is fed, and what was
// written past it (less than the slack) moves to the front.
void feed_full_window(walk_stream& out, interrupt_meter& meter) {
  const std::size_t past = out.used - window_bytes;
  out.used = window_bytes;
  flush_window(out, meter);
  std::memmove(out.window, out.window + window_bytes, past);
  out.used = past;
}

DRAVELKIN_ALWAYS_INLINE void window_written(walk_stream& out, interrupt_meter& meter) {
  if (out.used >= window_bytes) feed_full_window(out, meter);
}

// Multi-byte values least significant byte first (stream.h), each stored
// at once: a store byte by byte may, as far as the compiler knows, change
// `used`, which it would then read again after every byte. On a big-endian
// build the bytes are put together by shifts in a local first, never by a
// byte swap: a swap is right only where the host really is big-endian, and
// the portable check builds these paths on a little-endian one.
template <typename Word>
DRAVELKIN_ALWAYS_INLINE void store_word(unsigned char* at, Word value) {
#if DRAVELKIN_BIG_ENDIAN
  unsigned char bytes[sizeof(Word)];
  for (std::size_t i = 0; i < sizeof(Word); ++i)
    bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  std::memcpy(at, bytes, sizeof(Word));
#else
  std::memcpy(at, &value, sizeof(Word));
#endif
}

DRAVELKIN_ALWAYS_INLINE void feed_word(hash_state& state, std::uint32_t value) {
  feed_u32(state, value);
}
DRAVELKIN_ALWAYS_INLINE void feed_word(hash_state& state, std::uint64_t value) {
  feed_u64(state, value);
}

template <typename Word>
DRAVELKIN_ALWAYS_INLINE void put_word(walk_stream& out, interrupt_meter& meter,
                                      Word value) {
  if (feeds_direct(out, sizeof(Word))) {
    feed_word(out.state, value);
    return;
  }
  const std::size_t used = out.used;
  store_word(out.window + used, value);
  out.used = used + sizeof(Word);
  window_written(out, meter);
}

// The stream's width of each value is part of the format, so callers name
// it rather than leave it to the argument's type.
DRAVELKIN_ALWAYS_INLINE void put_u32(walk_stream& out, interrupt_meter& meter,
                                     std::uint32_t value) {
  put_word(out, meter, value);
}

DRAVELKIN_ALWAYS_INLINE void put_u64(walk_stream& out, interrupt_meter& meter,
                                     std::uint64_t value) {
  put_word(out, meter, value);
}

// n <= 16 bytes from `from` to `to`, reading nothing outside them: two
// copies that overlap where n is not a power of two, instead of a call.
DRAVELKIN_ALWAYS_INLINE void copy_short(unsigned char* to, const unsigned char* from,
                                        std::size_t n) {
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Bytes as they lie, in whole-block steps of the window.
void put_bytes(walk_stream& out, interrupt_meter& meter, const void* data,
               std::size_t n) {
  const unsigned char* from = static_cast<const unsigned char*>(data);
  if (feeds_direct(out, n)) {
    feed_bytes(out.state, from, n);
    return;
  }
  if (n <= 16) {
    const std::size_t used = out.used;
    copy_short(out.window + used, from, n);
    out.used = used + n;
    window_written(out, meter);
    return;
  }
  while (n > 0) {
    const std::size_t used = out.used;
    const std::size_t room = window_bytes - used;
    const std::size_t piece = n < room ? n : room;
    std::memcpy(out.window + used, from, piece);
    out.used = used + piece;
    from += piece;
    n -= piece;
    window_written(out, meter);
  }
}

void put_u32_run(walk_stream& out, interrupt_meter& meter, const void* data,
                 std::size_t count) {
#if DRAVELKIN_BIG_ENDIAN
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t element;
    std::memcpy(&element, p + 4 * i, sizeof element);
    put_u32(out, meter, element);
  }
#else
  put_bytes(out, meter, data, 4 * count);
#endif
}

void put_raw_run(walk_stream& out, interrupt_meter& meter, const void* data,
                 std::size_t count) {
  put_bytes(out, meter, data, count);
}

void put_double_run(walk_stream& out, interrupt_meter& meter, const void* data,
                    std::size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (feeds_direct(out, 8 * count)) {
    feed_double_run(out.state, p, count);
    return;
  }
  // As many as the window has room for at a time, past its block by less
  // than a double.
  while (count > 0) {
    const std::size_t used = out.used;
    const std::size_t room = (window_bytes - used + 7) / 8;
    const std::size_t m = count < room ? count : room;
    unsigned char* to = out.window + used;
    for (std::size_t i = 0; i < m; ++i)
      store_word(to + 8 * i, double_pattern(double_bits(p + 8 * i)));
    out.used = used + 8 * m;
    p += 8 * m;
    count -= m;
    window_written(out, meter);
  }
}

DRAVELKIN_ALWAYS_INLINE void feed_length(walk_stream& out, interrupt_meter& meter,
                                         R_xlen_t n) {
  put_u64(out, meter, static_cast<std::uint64_t>(n));
}

// How far ahead the walks touch the elements of a character vector or a
// list: far enough that a string's or a value's first cache line has
// arrived from memory by the time the walk reaches it, when the elements
// lie scattered (a vector built over a long session); near enough that it
// is still in the first-level cache.
constexpr R_xlen_t prefetch_distance = 8;

// A hint to fetch the object at `x`: its header, and the next line, where a
// short vector's data or a short string's bytes begin. Never a read.
DRAVELKIN_ALWAYS_INLINE void prefetch_object(SEXP x) {
  DRAVELKIN_PREFETCH(x);
  DRAVELKIN_PREFETCH(reinterpret_cast<const char*>(x) + 64);
}

void feed_object(walk_stream& out, interrupt_meter& meter, SEXP x);

void feed_no_payload(walk_stream&, interrupt_meter&, SEXP) {}

void feed_symbol_payload(walk_stream& out, interrupt_meter& meter, SEXP x) {
  const char* name = R_CHAR(PRINTNAME(x));
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(name));
  put_u32(out, meter, size);
  put_bytes(out, meter, name, size);
}

// ALTREP vectors (compact sequences, memory-mapped or lazily loaded columns)
// are read in regions of this many elements into the stack, so that a
// digest never makes R expand them in memory.
constexpr R_xlen_t region_elements = 512;
// A long one on the pool that the ring (below) does not take is read in
// regions of up to this many elements into a buffer of its own (8 MB of
// integers), so that each hand-over to the threads is long enough to pay.
// R's thread fills each region while the threads wait, and every
// hand-over costs their waking and the wave's start: 1:1e8 took 335 to 400
// ms on 7 threads in regions of 2^18 elements, 190 to 250 ms in regions of
// 2^21; 2^20 and 2^22 were slower than 2^21.
constexpr R_xlen_t long_region_elements = R_xlen_t{1} << 21;
// On one thread the fast feed needs a region of only a few whole blocks,
// which fits on the stack: a buffer made at every digest had its pages
// faulted in anew each time, and 1:1e5 took 2.6 times its plain vector's
// time on one thread.
constexpr std::size_t one_thread_region_bytes = 4 * fast_block_bytes;

// Regions of an ALTREP vector from `start`, each read on R's thread into
// `region` (room for `room` elements) and passed to feed(region, count).
template <typename T, typename GetRegion, typename Feed>
void feed_regions(interrupt_meter& meter, SEXP x, R_xlen_t n, T* region, R_xlen_t room,
                  GetRegion get_region, Feed feed, R_xlen_t from = 0) {
  for (R_xlen_t start = from; start < n;) {
    R_xlen_t wanted = n - start < room ? n - start : room;
    R_xlen_t got = get_region(x, start, wanted, region);
    // A read that returns nothing would never finish the vector, and one
    // that claims more than it was asked for has written past the buffer.
    if (got <= 0 || got > wanted) refuse_altrep_read(x);
    feed(region, got);
    count_work(meter, sizeof(T) * static_cast<std::size_t>(got));
    start += got;
  }
}

// On the pool, a piece between two interrupt checks is sized by time: it
// grows from interrupt_interval while the threads feed it in well under
// `piece_time`, and shrinks as soon as they take longer, as they do when
// they share their CPUs with other work. A fixed size per thread would
// stretch the time between checks with every thread that waits for a CPU.
constexpr std::chrono::milliseconds piece_time{4};

// Passes the n elements at `data` to feed(run, count) in runs, in index
// order, with an interrupt check after each.
template <typename T, typename Feed>
void feed_runs_in_memory(interrupt_meter& meter, const feed_route& route, const T* data,
                         R_xlen_t n, Feed feed) {
  const R_xlen_t smallest = static_cast<R_xlen_t>(interrupt_interval / sizeof(T));
  if (route.way != feed_way::pool) {
    for (R_xlen_t start = 0; start < n; start += smallest) {
      const R_xlen_t count = n - start < smallest ? n - start : smallest;
      feed(data + start, count);
      count_work(meter, sizeof(T) * static_cast<std::size_t>(count));
    }
    return;
  }
  using clock = std::chrono::steady_clock;
  const R_xlen_t largest = smallest * static_cast<R_xlen_t>(route.threads);
  R_xlen_t chunk = smallest;
  for (R_xlen_t start = 0; start < n;) {
    const R_xlen_t count = n - start < chunk ? n - start : chunk;
    const clock::time_point began = clock::now();
    feed(data + start, count);
    const clock::duration took = clock::now() - began;
    start += count;
    // Always checked: a piece is at least the interval.
    meter.unchecked = 0;
    R_CheckUserInterrupt();
    if (took < piece_time / 2 && chunk <= largest / 2) {
      chunk *= 2;
    } else if (took > piece_time && chunk >= 2 * smallest) {
      chunk /= 2;
    }
  }
}

// ---- ALTREP vectors on the pool ----------------------------------------------
// A buffer for the regions of a long ALTREP vector, as an R raw vector of
// `bytes`, made with the jumping signals held (thread-pool.h): one is made
// at every such digest, through the allocator's own mmap, which takes long
// enough that a SIGUSR1 or SIGUSR2 sent during the digest may land inside
// it, where R's handler would wait forever for the allocator's lock. Should
// R fail to make it, the mask is restored before its error goes on.
SEXP make_raw_buffer(void* bytes) {
  return Rf_allocVector(RAWSXP, *static_cast<R_xlen_t*>(bytes));
}

void release_signals_on_jump(void* before, Rboolean jump) {
  if (jump) release_jumping_signals(static_cast<sigset_t*>(before));
}

// The caller protects the buffer at once.
SEXP region_buffer(R_xlen_t bytes) {
  SEXP continuation = PROTECT(R_MakeUnwindCont());
  sigset_t before;
  hold_jumping_signals(&before);
  SEXP buffer = R_UnwindProtect(make_raw_buffer, &bytes, release_signals_on_jump, &before,
                                continuation);
  release_jumping_signals(&before);
  UNPROTECT(1);
  return buffer;
}

// A long ALTREP vector on the pool is read into a ring of regions, which
// the fast feed keeps between calls, while the workers digest the regions
// already read (fast-feed.h). Each pool call takes a stretch of the
// vector, so that the signals it holds back are handled every few
// milliseconds, however long the vector.
constexpr std::size_t ring_regions = 4;
constexpr std::size_t ring_bytes = std::size_t{3} << 20;
// The workers begin once R's thread has filled the first region, so a
// short vector goes in regions of an eighth of it or less: 1:1e5 in
// regions as long as the ring's took 2.5 times its plain vector's time.
constexpr std::size_t regions_per_short_run = 2 * ring_regions;
constexpr std::size_t call_stretches = 5461;  // 64 MB a call
// R's thread, which alone reads the regions, bounds the pool, with three
// workers keeping up. More workers only wait for its next region, and on a
// shared machine they then sleep and each wake-up holds up the stretches
// after theirs: on an AMD EPYC (Zen 3, under KVM, with other work on about
// 10 of its 15 CPUs), 1:1e8 took 65-78 ms (fastest to median) on 4 threads,
// 106-203 on 5 and 190-290 on 7.
constexpr unsigned ring_threads = 4;

#if defined(__x86_64__) || defined(_M_X64)
// R's thread reads each stretch into a buffer of its own and copies it into
// the ring with streaming stores, which go to memory without first taking
// the cache lines from the cores that read the ring's last round. Its
// ordinary stores there ran at about a third of their speed into its own
// cache, waiting on those cores: the region method filled 1:1e8 in
// 110-125 ms against 31 ms with no reader, and the whole digest took 115-127
// ms; copied, the reads took 45 ms and the digest 71-76 ms (Zen 3, 4 threads).
constexpr bool ring_takes_copies = true;

// `bytes` (whole cache lines) from `from` to `to`, which is on a cache line.
inline void stream_into_ring(unsigned char* to, const unsigned char* from,
                             std::size_t bytes) {
  const __m128i* source = reinterpret_cast<const __m128i*>(from);
  __m128i* target = reinterpret_cast<__m128i*>(to);
  for (std::size_t i = 0; i < bytes / 16; i += 4) {
    const __m128i a = _mm_loadu_si128(source + i);
    const __m128i b = _mm_loadu_si128(source + i + 1);
    const __m128i c = _mm_loadu_si128(source + i + 2);
    const __m128i d = _mm_loadu_si128(source + i + 3);
    _mm_stream_si128(target + i, a);
    _mm_stream_si128(target + i + 1, b);
    _mm_stream_si128(target + i + 2, c);
    _mm_stream_si128(target + i + 3, d);
  }
}

// Streaming stores are weakly ordered: only a fence puts them before the
// hand-over that publishes the region.
inline void ring_stores_done() { _mm_sfence(); }
#else
// Elsewhere the region method writes into the ring itself.
constexpr bool ring_takes_copies = false;
inline void stream_into_ring(unsigned char* to, const unsigned char* from,
                             std::size_t bytes) {
  std::memcpy(to, from, bytes);
}
inline void ring_stores_done() {}
#endif

// While a call is open, every R call here (the region method, the
// interrupt check) runs under R_UnwindProtect, whose clean-up closes the
// call before a jump goes on: the workers never read a ring that R may
// free, and no stretch waits for one that R's thread will not fill.
template <typename T>
struct ring_reads {
  streamed_run* run;
  interrupt_meter* meter;
  SEXP x;
  R_xlen_t (*get_region)(SEXP, R_xlen_t, R_xlen_t, T*);
  R_xlen_t start;  // the call's first element
  std::size_t stretches;
  std::size_t region_stretches;
};

// `count` elements of x from `at` into `into`, in as many calls of the
// region method as it takes.
template <typename T>
void read_elements(const ring_reads<T>& reads, R_xlen_t at, R_xlen_t count, T* into) {
  for (R_xlen_t filled = 0; filled < count;) {
    const R_xlen_t got =
        reads.get_region(reads.x, at + filled, count - filled, into + filled);
    if (got <= 0 || got > count - filled) refuse_altrep_read(reads.x);
    filled += got;
  }
}

// `stretches` whole stretches of x from `at` into the ring at `into`.
template <typename T>
void fill_ring_stretches(const ring_reads<T>& reads, R_xlen_t at, std::size_t stretches,
                         unsigned char* into) {
  constexpr std::size_t per_stretch = streamed_stretch_bytes / sizeof(T);
  if (!ring_takes_copies) {
    read_elements(reads, at, static_cast<R_xlen_t>(stretches * per_stretch),
                  reinterpret_cast<T*>(into));
    return;
  }
  // One stretch (12 KB) stays in this core's first-level cache.
  T own[per_stretch];
  for (std::size_t k = 0; k < stretches; ++k) {
    read_elements(reads, at, static_cast<R_xlen_t>(per_stretch), own);
    stream_into_ring(into + k * streamed_stretch_bytes,
                     reinterpret_cast<const unsigned char*>(own), streamed_stretch_bytes);
    at += static_cast<R_xlen_t>(per_stretch);
  }
  ring_stores_done();
}

template <typename T>
SEXP read_ring_regions(void* data) {
  const ring_reads<T>& reads = *static_cast<ring_reads<T>*>(data);
  constexpr std::size_t per_stretch = streamed_stretch_bytes / sizeof(T);
  R_xlen_t at = reads.start;
  for (std::size_t region = 0, given = 0; given < reads.stretches; ++region) {
    const std::size_t left = reads.stretches - given;
    const std::size_t stretches =
        left < reads.region_stretches ? left : reads.region_stretches;
    fill_ring_stretches(reads, at, stretches, streamed_region(reads.run, region));
    at += static_cast<R_xlen_t>(stretches * per_stretch);
    given += stretches;
    streamed_region_filled(reads.run, region, stretches);
    count_work(*reads.meter, sizeof(T) * per_stretch * stretches);
  }
  return R_NilValue;
}

void leave_ring_call(void* run, Rboolean jump) {
  if (jump) close_streamed_run(static_cast<streamed_run*>(run), nullptr);
}

// Feeds the whole stretches of x's n elements on the pool; returns how
// many elements it fed (0 where no thread could be started), the rest
// being left to the caller.
template <typename T>
R_xlen_t feed_ring_calls(hash_state& state, interrupt_meter& meter,
                         const feed_route& route, SEXP x, R_xlen_t n,
                         R_xlen_t (*get_region)(SEXP, R_xlen_t, R_xlen_t, T*),
                         feed_taken& taken) {
  constexpr std::size_t per_stretch = streamed_stretch_bytes / sizeof(T);
  const std::size_t total = static_cast<std::size_t>(n) / per_stretch;
  const std::size_t longest_region = streamed_region_stretches(ring_bytes, ring_regions);
  std::size_t region_stretches = total / regions_per_short_run;
  if (region_stretches > longest_region) region_stretches = longest_region;
  if (region_stretches == 0) region_stretches = 1;
  unsigned char* ring =
      streamed_ring(ring_regions * longest_region * streamed_stretch_bytes);
  if (ring == nullptr) return 0;
  std::size_t done = 0;
  while (total - done >= 2) {
    const std::size_t stretches =
        total - done < call_stretches ? total - done : call_stretches;
    // A continuation of this call's own, which nothing holds once the call
    // is over: after a jump, the jump's value is not kept alive by it. Made
    // before the call opens, since making it may fail.
    SEXP continuation = PROTECT(R_MakeUnwindCont());
    unsigned threads = 0;
    streamed_run* run = open_streamed_run(
        state, ring, ring_regions, region_stretches, stretches, sizeof(T) == 8,
        *route.kernels, route.threads < ring_threads ? route.threads : ring_threads,
        &threads);
    if (run == nullptr) {
      UNPROTECT(1);
      break;
    }
    if (threads > taken.pool_threads) taken.pool_threads = threads;
    ring_reads<T> reads = {run,
                           &meter,
                           x,
                           get_region,
                           static_cast<R_xlen_t>(done * per_stretch),
                           stretches,
                           region_stretches};
    R_UnwindProtect(read_ring_regions<T>, &reads, leave_ring_call, run, continuation);
    UNPROTECT(1);
    close_streamed_run(run, &state);
    done += stretches;
  }
  return static_cast<R_xlen_t>(done * per_stretch);
}

// Whether elements of T go to the pool's stretches as they lie in a
// region: doubles are normalised by the workers, and 32-bit elements only
// where memory holds them least significant byte first.
template <typename T>
constexpr bool rings_take() {
  return sizeof(T) != 4 || !DRAVELKIN_BIG_ENDIAN;
}

// Passes the elements of x from `from` to feed(run, count) in runs, in
// index order: straight from memory where R has them there, else region by
// region.
template <typename T, typename GetRegion, typename Feed>
void for_each_run(interrupt_meter& meter, const feed_route& route, SEXP x, R_xlen_t n,
                  const T* data, GetRegion get_region, Feed feed, R_xlen_t from = 0) {
  if (data != nullptr || n == 0) {
    feed_runs_in_memory(meter, route, data, n, feed);
    return;
  }
  if (route.way == feed_way::pool &&
      sizeof(T) * static_cast<std::size_t>(n - from) >= fast_route_minimum) {
    // The buffer is an R vector, so that whatever leaves the walk (a region
    // method's error, an interrupt, a signal's jump) leaves it to R's
    // collector: nothing of it outlives the call, and no guard's token keeps
    // the jump's value (and the value being digested) alive. The threads
    // read it only inside a pool call, which always closes first
    // (thread-pool.h).
    const R_xlen_t room =
        n - from < long_region_elements ? n - from : long_region_elements;
    SEXP holder = PROTECT(region_buffer(room * static_cast<R_xlen_t>(sizeof(T))));
    T* region = reinterpret_cast<T*>(RAW(holder));
    feed_regions(meter, x, n, region, room, get_region, feed, from);
    UNPROTECT(1);
    return;
  }
  if (route.way == feed_way::fast_feed) {
    T region[one_thread_region_bytes / sizeof(T)];
    feed_regions(meter, x, n, region,
                 static_cast<R_xlen_t>(one_thread_region_bytes / sizeof(T)), get_region,
                 feed, from);
    return;
  }
  T region[region_elements];
  feed_regions(meter, x, n, region, region_elements, get_region, feed, from);
}

// Where the elements are in memory without asking R to allocate, or null.
// For an ordinary vector this is its data; one call covers both cases.
template <typename T>
const T* data_in_memory(SEXP x) {
  return static_cast<const T*>(DATAPTR_OR_NULL(x));
}

using run_feeder = void (*)(hash_state&, const feed_route&, const void*, std::size_t,
                            feed_taken&);
using window_feeder = void (*)(walk_stream&, interrupt_meter&, const void*, std::size_t);
using serial_feeder = void (*)(hash_state&, const void*, std::size_t);

// The elements of x, in runs from memory or from its region reads, go to
// `feed_run(state, route, run, count, taken)`. A short vector in memory, by
// far the most common case, goes into the window with `put_run`, and one
// too long for it that the route leaves to the serial step straight to
// `feed_serial(state, data, n)`: lists of many small vectors would feel any
// step more, and `put_run` is known when this is compiled, so that a short
// vector's elements go into the window without a call.
template <typename T, window_feeder put_run>
void feed_array_payload(walk_stream& out, interrupt_meter& meter, SEXP x,
                        R_xlen_t (*get_region)(SEXP, R_xlen_t, R_xlen_t, T*),
                        run_feeder feed_run, serial_feeder feed_serial) {
  R_xlen_t n = XLENGTH(x);
  feed_length(out, meter, n);
  const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(n);
  const T* data = data_in_memory<T>(x);
  // A vector shorter than the window goes into it, read from memory or
  // else region by region (an ALTREP one, such as a data frame's row names
  // 1:n).
  const auto put_whole = [&out, &meter, x, n, data, get_region, bytes] {
    if (data != nullptr) {
      put_run(out, meter, data, static_cast<std::size_t>(n));
      count_work(meter, bytes);
      return;
    }
    T region[region_elements];
    feed_regions(meter, x, n, region, region_elements, get_region,
                 [&out, &meter](const T* run, R_xlen_t count) {
                   put_run(out, meter, run, static_cast<std::size_t>(count));
                 });
  };
  if (bytes < kernel_route_minimum &&
      (!meter.kernels_read || bytes < shortest_block_bytes)) {
    // What route_for_run() answers without a look at the settings.
    put_whole();
    return;
  }
  const chosen_route chosen = route_for_run(meter, bytes);
  const feed_route& route = chosen.route;
  meter.taken = feed_taken();
  // Where the route keeps this thread, a run shorter than the window goes
  // into it, so that the kernels take whole blocks of the stream rather
  // than this run's own short ones and the serial step its end. The window
  // then takes it on the kernels that the route would have used.
  if (route.way != feed_way::pool && bytes < window_bytes) {
    put_whole();
    meter.taken.kernels = route.way == feed_way::fast_feed;
    if (chosen.reported) report_run(meter, route, bytes);
    return;
  }
  flush_window(out, meter);
  hash_state& state = out.state;
  if (route.way == feed_way::serial_step && data != nullptr &&
      bytes < interrupt_interval) {
    feed_serial(state, data, static_cast<std::size_t>(n));
    count_work(meter, bytes);
  } else {
    feed_taken* taken = &meter.taken;
    R_xlen_t from = 0;
    if (data == nullptr && route.way == feed_way::pool && rings_take<T>())
      from = feed_ring_calls<T>(state, meter, route, x, n, get_region, *taken);
    for_each_run(
        meter, route, x, n, data, get_region,
        [&state, &route, feed_run, taken](const T* run, R_xlen_t count) {
          feed_run(state, route, run, static_cast<std::size_t>(count), *taken);
        },
        from);
  }
  if (chosen.reported) report_run(meter, route, bytes);
}

void feed_logical_payload(walk_stream& out, interrupt_meter& meter, SEXP x) {
  feed_array_payload<int, put_u32_run>(out, meter, x, LOGICAL_GET_REGION, feed_run_u32,
                                       feed_u32_run);
}

void feed_integer_payload(walk_stream& out, interrupt_meter& meter, SEXP x) {
  feed_array_payload<int, put_u32_run>(out, meter, x, INTEGER_GET_REGION, feed_run_u32,
                                       feed_u32_run);
}

void feed_raw_payload(walk_stream& out, interrupt_meter& meter, SEXP x) {
  feed_array_payload<Rbyte, put_raw_run>(out, meter, x, RAW_GET_REGION, feed_bytes_routed,
                                         feed_bytes);
}

// Doubles are normalised on their bit pattern as they are fed.
void feed_double_payload(walk_stream& out, interrupt_meter& meter, SEXP x) {
  feed_array_payload<double, put_double_run>(out, meter, x, REAL_GET_REGION,
                                             feed_doubles_routed, feed_double_run);
}

// Strings enter as their stored bytes, untranslated: the digest must not
// depend on the session's locale.
void feed_string_payload(walk_stream& out, interrupt_meter& meter, SEXP x) {
  R_xlen_t n = XLENGTH(x);
  feed_length(out, meter, n);
  // An ordinary vector's elements are read where they lie, without a call
  // into R for each, and the memory of the string at i is prefetched at
  // i - prefetch_distance. Only an ordinary vector holds them all: an
  // ALTREP class may make each element as it is asked for.
  const bool look_ahead = n > 1 && !ALTREP(x);
  const SEXP* elements = look_ahead ? STRING_PTR_RO(x) : nullptr;
  for (R_xlen_t i = 0; look_ahead && i < prefetch_distance && i < n; ++i) {
    prefetch_object(elements[i]);
  }
  // The strings' work is counted every few strings rather than for each:
  // a string costs its 8 bytes of header and its own bytes.
  std::size_t unchecked = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (unchecked >= 4096) {
      count_work(meter, unchecked);
      unchecked = 0;
    }
    SEXP element;
    if (look_ahead) {
      element = elements[i];
      if (i + prefetch_distance < n) prefetch_object(elements[i + prefetch_distance]);
    } else {
      element = STRING_ELT(x, i);
    }
    if (element == R_NaString) {
      put_u32(out, meter, 1);
      unchecked += 4;
      continue;
    }
    const std::size_t size = static_cast<std::size_t>(LENGTH(element));
    const unsigned char* text = reinterpret_cast<const unsigned char*>(R_CHAR(element));
    if (size <= 16 && !feeds_direct(out, 8 + size)) {
      // The header (a 0 and the size, each in 32 bits) and the bytes, into
      // the window's slack past the block if need be.
      const std::size_t used = out.used;
      store_word(out.window + used, static_cast<std::uint64_t>(size) << 32);
      copy_short(out.window + used + 8, text, size);
      out.used = used + 8 + size;
      window_written(out, meter);
      unchecked += 8 + size;
    } else if (size < window_bytes) {
      // Straight to the lanes, or the window.
      put_u64(out, meter, static_cast<std::uint64_t>(size) << 32);
      put_bytes(out, meter, text, size);
      unchecked += 8 + size;
    } else {
      put_u64(out, meter, static_cast<std::uint64_t>(size) << 32);
      // A string can hold two gigabytes: fed in pieces, with the interrupt
      // checks between them that one long run of elements has.
      count_work(meter, unchecked + 8);
      unchecked = 0;
      flush_window(out, meter);
      for (std::size_t done = 0; done < size;) {
        const std::size_t piece =
            size - done < interrupt_interval ? size - done : interrupt_interval;
        const block_kernels* kernels = window_kernels(meter, piece);
        if (kernels != nullptr) {
          feed_bytes_fast(out.state, text + done, piece, *kernels);
        } else {
          feed_bytes(out.state, text + done, piece);
        }
        count_work(meter, piece);
        done += piece;
      }
    }
  }
  count_work(meter, unchecked);
}

DRAVELKIN_LINE_ALIGNED void feed_list_payload(walk_stream& out, interrupt_meter& meter,
                                              SEXP x) {
  R_xlen_t n = XLENGTH(x);
  feed_length(out, meter, n);
  // A list of one, as each level of a deep nest is, has nothing to look
  // ahead to; an ALTREP one is read the same way.
  if (n <= 1 || ALTREP(x)) {
    for (R_xlen_t i = 0; i < n; ++i) feed_object(out, meter, VECTOR_ELT(x, i));
    return;
  }
  // As for strings: each element asked of R once, a few places ahead.
  // Fetching, halfway there, the members of an element that is a short
  // list, or asking R for its names to reach its attributes early, gained
  // nothing on a list of 10^4 small named lists, and cost a list of
  // scalars 3-7% (Zen 3).
  SEXP ahead[prefetch_distance];
  for (R_xlen_t i = 0; i < prefetch_distance && i < n; ++i) {
    ahead[i] = VECTOR_ELT(x, i);
    prefetch_object(ahead[i]);
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = ahead[i % prefetch_distance];
    if (i + prefetch_distance < n) {
      SEXP later = VECTOR_ELT(x, i + prefetch_distance);
      prefetch_object(later);
      ahead[i % prefetch_distance] = later;
    }
    feed_object(out, meter, element);
  }
}

using payload_feeder = void (*)(walk_stream&, interrupt_meter&, SEXP);

// Indexed by R's type code; a null entry marks a type that is refused.
const payload_feeder payload_feeders[25] = {
    feed_no_payload,       // 0  NILSXP
    feed_symbol_payload,   // 1  SYMSXP
    nullptr,               // 2  LISTSXP
    nullptr,               // 3  CLOSXP
    nullptr,               // 4  ENVSXP
    nullptr,               // 5  PROMSXP
    nullptr,               // 6  LANGSXP
    nullptr,               // 7  SPECIALSXP
    nullptr,               // 8  BUILTINSXP
    nullptr,               // 9  CHARSXP
    feed_logical_payload,  // 10 LGLSXP
    nullptr,               // 11 unused
    nullptr,               // 12 unused
    feed_integer_payload,  // 13 INTSXP
    feed_double_payload,   // 14 REALSXP
    nullptr,               // 15 CPLXSXP
    feed_string_payload,   // 16 STRSXP
    nullptr,               // 17 DOTSXP
    nullptr,               // 18 ANYSXP
    feed_list_payload,     // 19 VECSXP
    nullptr,               // 20 EXPRSXP
    nullptr,               // 21 BCODESXP
    nullptr,               // 22 EXTPTRSXP
    nullptr,               // 23 WEAKREFSXP
    feed_raw_payload,      // 24 RAWSXP
};

// Whether x has any attribute at all, asked without reading R's attribute
// list itself: current R reports ATTRIB() as outside its API.
inline bool has_attributes(SEXP x) {
#if R_VERSION >= R_Version(4, 5, 0)
  return ANY_ATTRIB(x) != 0;
#else
  return ATTRIB(x) != R_NilValue;
#endif
}

// On R before 4.5 the walk reads x's attribute list itself, rather than
// call Rf_getAttrib() six times, each call a walk of the list and more: a
// list of small named lists went 12% faster (Zen 3). One pass finds which
// of the hashed attributes x has (bit i for symbols[i]), and
// listed_attribute() then takes each as Rf_getAttrib() would, the first
// value tagged with its symbol. The getter answers otherwise for names of
// a one-dimensional array (its dimnames' first element) and compact row
// names (expanded), and checks dimnames, so those are asked of R. From R
// 4.5, where ATTRIB() is outside R's API, all six are asked of R. Nothing
// here is held in an array on the stack: the walk recurses through
// attribute values, and each level's frame counts (under AddressSanitizer
// most of all).
constexpr unsigned all_hashed_attributes = (1u << 6) - 1;

unsigned attributes_present(SEXP x, const SEXP* symbols) {
#if R_VERSION >= R_Version(4, 5, 0)
  (void)x;
  (void)symbols;
  return all_hashed_attributes;
#else
  unsigned present = 0;
  for (SEXP node = ATTRIB(x); node != R_NilValue; node = CDR(node)) {
    SEXP tag = TAG(node);
    for (int i = 0; i < 6; ++i) {
      if (tag == symbols[i]) {
        present |= 1u << i;
        break;
      }
    }
  }
  return present;
#endif
}

// Which of the attributes present the walk must ask of R.
unsigned attributes_asked_of_r(unsigned present) {
#if R_VERSION >= R_Version(4, 5, 0)
  (void)present;
  return all_hashed_attributes;
#else
  constexpr unsigned names = 1u << 0, row_names = 1u << 2, dim = 1u << 4,
                     dimnames = 1u << 5;
  return (present & (row_names | dimnames)) | ((present & dim) ? names : 0u);
#endif
}

SEXP listed_attribute(SEXP x, SEXP symbol) {
#if R_VERSION >= R_Version(4, 5, 0)
  return Rf_getAttrib(x, symbol);
#else
  for (SEXP node = ATTRIB(x); node != R_NilValue; node = CDR(node)) {
    if (TAG(node) == symbol) return CAR(node);
  }
  return R_NilValue;
#endif
}

// What feed_object() feeds for the attribute symbols, in their order: the
// symbol's tag (SYMSXP, 1), its name's length and the name, each 32-bit
// value least significant byte first, written out whole so that each goes
// into the stream as one piece. R refuses attributes on a symbol, but the
// stream must say what R has: the walk asks R once (report_run()).
void feed_attribute_symbol(walk_stream& out, interrupt_meter& meter, int i, SEXP symbol) {
  static const unsigned char pieces[6][17] = {
      {1, 0, 0, 0, 5, 0, 0, 0, 'n', 'a', 'm', 'e', 's'},
      {1, 0, 0, 0, 5, 0, 0, 0, 'c', 'l', 'a', 's', 's'},
      {1, 0, 0, 0, 9, 0, 0, 0, 'r', 'o', 'w', '.', 'n', 'a', 'm', 'e', 's'},
      {1, 0, 0, 0, 6, 0, 0, 0, 'l', 'e', 'v', 'e', 'l', 's'},
      {1, 0, 0, 0, 3, 0, 0, 0, 'd', 'i', 'm'},
      {1, 0, 0, 0, 8, 0, 0, 0, 'd', 'i', 'm', 'n', 'a', 'm', 'e', 's'}};
  static const std::size_t piece_sizes[6] = {13, 13, 17, 14, 11, 16};
  if (!meter.symbols_read) {
    const SEXP* symbols = hashed_attributes();
    meter.symbol_attributes = 0;
    for (int j = 0; j < 6; ++j) {
      if (has_attributes(symbols[j])) meter.symbol_attributes |= 1u << j;
    }
    meter.symbols_read = true;
  }
  if (meter.symbol_attributes & (1u << i)) {
    feed_object(out, meter, symbol);
    return;
  }
  put_bytes(out, meter, pieces[i], piece_sizes[i]);
  count_work(meter, value_cost);
}

DRAVELKIN_NOINLINE void feed_present_attributes(walk_stream& out, interrupt_meter& meter,
                                                SEXP x) {
  const SEXP* symbols = hashed_attributes();
  const unsigned present = attributes_present(x, symbols);
  const unsigned asked = attributes_asked_of_r(present);
  for (int i = 0; i < 6; ++i) {
    const unsigned bit = 1u << i;
    if (!((present | asked) & bit)) continue;
    SEXP value =
        (asked & bit) ? Rf_getAttrib(x, symbols[i]) : listed_attribute(x, symbols[i]);
    if (value == R_NilValue) continue;
    // Compact row names come back as a new vector that nothing else holds,
    // and an ALTREP class may allocate while its elements are read. Every
    // other value is held by x, and protecting those would make the protect
    // stack grow with the nesting depth.
    const bool fresh = symbols[i] == R_RowNamesSymbol;
    if (fresh) PROTECT(value);
    feed_attribute_symbol(out, meter, i, symbols[i]);
    feed_object(out, meter, value);
    if (fresh) UNPROTECT(1);
  }
}

inline void feed_attributes(walk_stream& out, interrupt_meter& meter, SEXP x) {
  // Without any attribute every getter answers NULL, and an absent
  // attribute feeds nothing: skipping them leaves the stream unchanged.
  if (has_attributes(x)) feed_present_attributes(out, meter, x);
}

// Nesting through lists and attributes is only bounded by memory: R raises
// its own stack error before the recursion can overflow the native stack.
// R stops a little short of the real limit, with room for far more than
// this many of the walk's frames, and a check at every level would cost a
// call into R for each value of a list.
constexpr unsigned stack_check_levels = 16;

DRAVELKIN_LINE_ALIGNED void feed_object(walk_stream& out, interrupt_meter& meter,
                                        SEXP x) {
  if (meter.depth % stack_check_levels == 0) R_CheckStack();
  ++meter.depth;
  SEXPTYPE type = TYPEOF(x);
  put_u32(out, meter, static_cast<std::uint32_t>(type));
  payload_feeder feed_payload =
      static_cast<unsigned int>(type) <= 24 ? payload_feeders[type] : nullptr;
  if (feed_payload == nullptr) refuse_type(type);
  feed_payload(out, meter, x);
  feed_attributes(out, meter, x);
  count_work(meter, value_cost);
  --meter.depth;
}

}  // namespace

SEXP hash(SEXP x) {
  // The window is not cleared: only what the walk writes is read.
  walk_stream out;
  out.state = hash_start;
  out.used = 0;
  out.direct = true;
  out.direct_bytes = 0;
  interrupt_meter meter;
  feed_object(out, meter, x);
  flush_window(out, meter);
  char text[33];
  format_digest(out.state, text);
  return Rf_mkString(text);
}

namespace {

// Reads an ALTREP raw vector the way the raw digest always has: element by
// element up to 256 bytes, in regions of 64 above, each region fed exactly
// as far as its method filled it.
void feed_altrep_raw(hash_state& state, interrupt_meter& meter, SEXP x, R_xlen_t n) {
  if (n <= 256) {
    hash_state lanes = state;
    for (R_xlen_t i = 0; i < n; ++i) feed_byte(lanes, RAW_ELT(x, i));
    state = lanes;
    return;
  }
  Rbyte region[64];
  feed_regions(meter, x, n, region, 64, RAW_GET_REGION,
               [&state](const Rbyte* bytes, R_xlen_t count) {
                 feed_bytes(state, bytes, static_cast<std::size_t>(count));
               });
}

}  // namespace

std::string hash_raw(SEXP x) {
  hash_state state = hash_start;
  const R_xlen_t n = XLENGTH(x);
  // An ALTREP vector is read through its own methods, never asked for a
  // pointer to its whole data, which could make R expand it.
  const unsigned char* data = ALTREP(x) ? nullptr : RAW(x);
  if (data != nullptr && static_cast<std::size_t>(n) < kernel_route_minimum) {
    // Too short to need an interrupt check or the settings, and the common
    // case: no guard.
    feed_bytes(state, data, static_cast<std::size_t>(n));
  } else {
    // An interrupt, reading the settings, or an ALTREP vector's own methods,
    // may leave through R's jump. One guard around the whole loop turns that
    // jump into an exception, so the caller's view still releases its
    // vector on the way out.
    cpp4r::unwind_protect([&] {
      interrupt_meter meter;
      if (data != nullptr) {
        const std::size_t bytes = static_cast<std::size_t>(n);
        const chosen_route chosen = route_for_run(meter, bytes);
        const feed_route& route = chosen.route;
        feed_taken& taken = meter.taken;
        feed_runs_in_memory(
            meter, route, data, n,
            [&state, &route, &taken](const unsigned char* run, R_xlen_t count) {
              feed_bytes_routed(state, route, run, static_cast<std::size_t>(count),
                                taken);
            });
        if (chosen.reported) report_route(route, taken, bytes);
      } else {
        feed_altrep_raw(state, meter, x, n);
      }
    });
  }
  char text[33];
  format_digest(state, text);
  return std::string(text, 32);
}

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
#include <cstring>

#include <R_ext/Utils.h>
#include <Rversion.h>

#include <cpp4r/protect.hpp>

#include "feed-route.h"
#include "kernel-sets.h"
#include "run-settings.h"
#include "stream.h"

namespace {

void feed_length(hash_state& state, R_xlen_t n) {
  feed_u64(state, static_cast<std::uint64_t>(n));
}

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
  run_settings settings = {1, nullptr, false};
  // How the vector being fed was actually fed, for its report.
  feed_taken taken;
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
    meter.settings = read_kernel_settings();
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

void feed_object(hash_state& state, interrupt_meter& meter, SEXP x);

void feed_no_payload(hash_state&, interrupt_meter&, SEXP) {}

void feed_symbol_payload(hash_state& state, interrupt_meter&, SEXP x) {
  const char* name = R_CHAR(PRINTNAME(x));
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(name));
  feed_u32(state, size);
  feed_bytes(state, name, size);
}

// ALTREP vectors (compact sequences, memory-mapped or lazily loaded columns)
// are read in regions of this many elements into the stack, so that a
// digest never makes R expand them in memory.
constexpr R_xlen_t region_elements = 512;
// A long one that the fast feed will digest is read in regions of up to
// this many elements into a buffer of its own (8 MB of integers), so that
// each hand-over to the threads is long enough to pay. R's thread fills
// each region while the threads wait, and every hand-over costs their
// waking and the wave's start: 1:1e8 took 335 to 400 ms on 7 threads in
// regions of 2^18 elements, 190 to 250 ms in regions of 2^21; 2^20 and
// 2^22 were slower than 2^21.
constexpr R_xlen_t long_region_elements = R_xlen_t{1} << 21;

// Regions of an ALTREP vector from `start`, each read on R's thread into
// `region` (room for `room` elements) and passed to feed(region, count).
template <typename T, typename GetRegion, typename Feed>
void feed_regions(interrupt_meter& meter, SEXP x, R_xlen_t n, T* region, R_xlen_t room,
                  GetRegion get_region, Feed feed) {
  for (R_xlen_t start = 0; start < n;) {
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

// Passes the elements of x to feed(run, count) in runs, in index order:
// straight from memory where R has them there, else region by region.
template <typename T, typename GetRegion, typename Feed>
void for_each_run(interrupt_meter& meter, const feed_route& route, SEXP x, R_xlen_t n,
                  const T* data, GetRegion get_region, Feed feed) {
  if (data != nullptr || n == 0) {
    feed_runs_in_memory(meter, route, data, n, feed);
    return;
  }
  if (route.way != feed_way::serial_step &&
      sizeof(T) * static_cast<std::size_t>(n) >= fast_route_minimum) {
    // The buffer is an R vector, so that whatever leaves the walk (a region
    // method's error, an interrupt, a signal's jump) leaves it to R's
    // collector: nothing of it outlives the call, and no guard's token keeps
    // the jump's value (and the value being digested) alive. The threads
    // read it only inside a pool call, which always closes first
    // (thread-pool.h).
    const R_xlen_t room = n < long_region_elements ? n : long_region_elements;
    SEXP holder =
        PROTECT(Rf_allocVector(RAWSXP, room * static_cast<R_xlen_t>(sizeof(T))));
    T* region = reinterpret_cast<T*>(RAW(holder));
    feed_regions(meter, x, n, region, room, get_region, feed);
    UNPROTECT(1);
    return;
  }
  T region[region_elements];
  feed_regions(meter, x, n, region, region_elements, get_region, feed);
}

// Where the elements are in memory without asking R to allocate, or null.
// For an ordinary vector this is its data; one call covers both cases.
template <typename T>
const T* data_in_memory(SEXP x) {
  return static_cast<const T*>(DATAPTR_OR_NULL(x));
}

using run_feeder = void (*)(hash_state&, const feed_route&, const void*, std::size_t,
                            feed_taken&);
using serial_feeder = void (*)(hash_state&, const void*, std::size_t);

// The elements of x, in runs from memory or from its region reads, go to
// `feed_run(state, route, run, count, taken)`. A short vector in memory, by
// far the most common case, goes straight to `feed_serial(state, data, n)`:
// lists of many small vectors would feel any step more.
template <typename T>
void feed_array_payload(hash_state& state, interrupt_meter& meter, SEXP x,
                        R_xlen_t (*get_region)(SEXP, R_xlen_t, R_xlen_t, T*),
                        run_feeder feed_run, serial_feeder feed_serial) {
  R_xlen_t n = XLENGTH(x);
  feed_length(state, n);
  const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(n);
  const chosen_route chosen = route_for_run(meter, bytes);
  const feed_route& route = chosen.route;
  const T* data = data_in_memory<T>(x);
  meter.taken = feed_taken();
  if (route.way == feed_way::serial_step && data != nullptr &&
      bytes < interrupt_interval) {
    feed_serial(state, data, static_cast<std::size_t>(n));
    count_work(meter, bytes);
  } else {
    feed_taken* taken = &meter.taken;
    for_each_run(meter, route, x, n, data, get_region,
                 [&state, &route, feed_run, taken](const T* run, R_xlen_t count) {
                   feed_run(state, route, run, static_cast<std::size_t>(count), *taken);
                 });
  }
  if (chosen.reported) report_route(route, meter.taken, bytes);
}

void feed_logical_payload(hash_state& state, interrupt_meter& meter, SEXP x) {
  feed_array_payload<int>(state, meter, x, LOGICAL_GET_REGION, feed_run_u32,
                          feed_u32_run);
}

void feed_integer_payload(hash_state& state, interrupt_meter& meter, SEXP x) {
  feed_array_payload<int>(state, meter, x, INTEGER_GET_REGION, feed_run_u32,
                          feed_u32_run);
}

void feed_raw_payload(hash_state& state, interrupt_meter& meter, SEXP x) {
  feed_array_payload<Rbyte>(state, meter, x, RAW_GET_REGION, feed_bytes_routed,
                            feed_bytes);
}

// Doubles are normalised on their bit pattern as they are fed.
void feed_double_payload(hash_state& state, interrupt_meter& meter, SEXP x) {
  feed_array_payload<double>(state, meter, x, REAL_GET_REGION, feed_doubles_routed,
                             feed_double_run);
}

// Strings enter as their stored bytes, untranslated: the digest must not
// depend on the session's locale.
void feed_string_payload(hash_state& state, interrupt_meter& meter, SEXP x) {
  R_xlen_t n = XLENGTH(x);
  feed_length(state, n);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = STRING_ELT(x, i);
    if (element == R_NaString) {
      feed_u32(state, 1);
      count_work(meter, 4);
      continue;
    }
    const std::size_t size = static_cast<std::size_t>(LENGTH(element));
    const char* text = R_CHAR(element);
    feed_u32(state, 0);
    feed_u32(state, static_cast<std::uint32_t>(size));
    count_work(meter, 8);
    // A string can hold two gigabytes: fed in pieces, with the interrupt
    // checks between them that one long run of elements has.
    for (std::size_t done = 0; done < size;) {
      const std::size_t piece =
          size - done < interrupt_interval ? size - done : interrupt_interval;
      feed_bytes(state, text + done, piece);
      count_work(meter, piece);
      done += piece;
    }
  }
}

void feed_list_payload(hash_state& state, interrupt_meter& meter, SEXP x) {
  // Nesting is only bounded by memory; let R raise its own stack error
  // before the recursion can overflow the native stack.
  R_CheckStack();
  R_xlen_t n = XLENGTH(x);
  feed_length(state, n);
  for (R_xlen_t i = 0; i < n; ++i) {
    feed_object(state, meter, VECTOR_ELT(x, i));
  }
}

using payload_feeder = void (*)(hash_state&, interrupt_meter&, SEXP);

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

void feed_attributes(hash_state& state, interrupt_meter& meter, SEXP x) {
  // Without any attribute every getter below answers NULL, and an absent
  // attribute feeds nothing: skipping them leaves the stream unchanged.
  if (!has_attributes(x)) return;
  R_CheckStack();
  const SEXP* symbols = hashed_attributes();
  for (int i = 0; i < 6; ++i) {
    SEXP value = Rf_getAttrib(x, symbols[i]);
    if (value == R_NilValue) continue;
    // Compact row names come back as a new vector that nothing else holds,
    // and an ALTREP class may allocate while its elements are read. Every
    // other value is held by x, and protecting those would make the protect
    // stack grow with the nesting depth.
    const bool fresh = symbols[i] == R_RowNamesSymbol;
    if (fresh) PROTECT(value);
    feed_object(state, meter, symbols[i]);
    feed_object(state, meter, value);
    if (fresh) UNPROTECT(1);
  }
}

void feed_object(hash_state& state, interrupt_meter& meter, SEXP x) {
  SEXPTYPE type = TYPEOF(x);
  feed_u32(state, static_cast<std::uint32_t>(type));
  payload_feeder feed_payload =
      static_cast<unsigned int>(type) <= 24 ? payload_feeders[type] : nullptr;
  if (feed_payload == nullptr) refuse_type(type);
  feed_payload(state, meter, x);
  feed_attributes(state, meter, x);
  count_work(meter, value_cost);
}

}  // namespace

SEXP hash(SEXP x) {
  hash_state state = hash_start;
  interrupt_meter meter;
  feed_object(state, meter, x);
  char text[33];
  format_digest(state, text);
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

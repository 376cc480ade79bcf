#include "hash.h"

#include <cmath>
#include <cstring>

#include <R_ext/Arith.h>
#include <R_ext/Utils.h>

// The same text as printf's "%016llx%016llx" with h1 first, written
// directly: printf's parsing costs more than the whole digest of a small value.
void format_digest(const hash_state& state, char (&text)[33]) {
  static const char digits[] = "0123456789abcdef";
  const std::uint64_t lanes[2] = {state.h1, state.h2};
  for (int lane = 0; lane < 2; ++lane) {
    std::uint64_t value = lanes[lane];
    for (int i = 15; i >= 0; --i) {
      text[16 * lane + i] = digits[value & 0xf];
      value >>= 4;
    }
  }
  text[32] = '\0';
}

namespace {

// Multi-byte values enter least significant byte first whatever the host's
// byte order, so these shift instead of copying memory. Written out byte by
// byte so that every shift is a constant.
DRAVELKIN_ALWAYS_INLINE void feed_u32(hash_state& state, std::uint32_t value) {
  feed_byte(state, static_cast<unsigned char>(value));
  feed_byte(state, static_cast<unsigned char>(value >> 8));
  feed_byte(state, static_cast<unsigned char>(value >> 16));
  feed_byte(state, static_cast<unsigned char>(value >> 24));
}

DRAVELKIN_ALWAYS_INLINE void feed_u64(hash_state& state, std::uint64_t value) {
  feed_u32(state, static_cast<std::uint32_t>(value));
  feed_u32(state, static_cast<std::uint32_t>(value >> 32));
}

void feed_length(hash_state& state, R_xlen_t n) {
  feed_u64(state, static_cast<std::uint64_t>(n));
}

// One bit pattern for every NA, one for every other NaN and one for both
// zeros, so that values R treats as equal digest equally. R's own constants
// are read at each use rather than copied into the library.
DRAVELKIN_ALWAYS_INLINE double normalise_double(double value) {
  if (std::isnan(value)) {
    if (R_IsNA(value)) return R_NaReal;
    if (R_IsNaN(value)) return R_NaN;
  }
  if (value == 0.0) return 0.0;
  return value;
}

const SEXP* hashed_attributes() {
  // Filled on the first walk that reaches an attribute part; R never frees
  // symbols, so the table stays valid for the life of the process.
  static const SEXP symbols[6] = {R_NamesSymbol,  R_ClassSymbol, R_RowNamesSymbol,
                                  R_LevelsSymbol, R_DimSymbol,   R_DimNamesSymbol};
  return symbols;
}

[[noreturn]] void refuse_type(SEXPTYPE type) {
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

void feed_object(hash_state& state, SEXP x);

void feed_no_payload(hash_state&, SEXP) {}

void feed_symbol_payload(hash_state& state, SEXP x) {
  const char* name = R_CHAR(PRINTNAME(x));
  std::uint32_t size = static_cast<std::uint32_t>(std::strlen(name));
  feed_u32(state, size);
  feed_bytes(state, name, size);
}

// ALTREP vectors (compact sequences, memory-mapped or lazily loaded columns)
// are read in regions of this many elements into the stack, so that a
// digest never makes R expand them in memory.
constexpr R_xlen_t region_elements = 512;

// Passes the elements of x to feed(data, count) in runs, in index order:
// straight from memory where R has them there, else region by region.
template <typename T, typename GetRegion, typename Feed>
void for_each_run(SEXP x, R_xlen_t n, const T* data, GetRegion get_region, Feed feed) {
  if (data != nullptr || n == 0) {
    feed(data, n);
    return;
  }
  T region[region_elements];
  for (R_xlen_t start = 0; start < n;) {
    R_xlen_t wanted = n - start < region_elements ? n - start : region_elements;
    R_xlen_t got = get_region(x, start, wanted, region);
    // A read that returns nothing would never finish the vector.
    if (got <= 0 || got > wanted) refuse_altrep_read(x);
    feed(region, got);
    start += got;
  }
}

// Where the elements are in memory without asking R to allocate, or null.
// For an ordinary vector this is its data; one call covers both cases.
template <typename T>
const T* data_in_memory(SEXP x) {
  return static_cast<const T*>(DATAPTR_OR_NULL(x));
}

template <typename T>
void feed_array_payload(hash_state& state, SEXP x,
                        R_xlen_t (*get_region)(SEXP, R_xlen_t, R_xlen_t, T*)) {
  R_xlen_t n = XLENGTH(x);
  feed_length(state, n);
  for_each_run(x, n, data_in_memory<T>(x), get_region,
               [&state](const T* run, R_xlen_t count) {
                 feed_bytes(state, run, sizeof(T) * static_cast<std::size_t>(count));
               });
}

void feed_logical_payload(hash_state& state, SEXP x) {
  feed_array_payload<int>(state, x, LOGICAL_GET_REGION);
}

void feed_integer_payload(hash_state& state, SEXP x) {
  feed_array_payload<int>(state, x, INTEGER_GET_REGION);
}

void feed_raw_payload(hash_state& state, SEXP x) {
  feed_array_payload<Rbyte>(state, x, RAW_GET_REGION);
}

// Each element is normalised and fed on its own, straight from a register.
// The lanes are copied to a local so they stay in registers for the run: the
// caller's state would be stored and reloaded per element.
void feed_double_run(hash_state& state, const double* run, R_xlen_t count) {
  hash_state lanes = state;
  for (R_xlen_t i = 0; i < count; ++i) {
    double normal = normalise_double(run[i]);
    std::uint64_t bits;
    std::memcpy(&bits, &normal, sizeof bits);
    feed_u64(lanes, bits);
  }
  state = lanes;
}

void feed_double_payload(hash_state& state, SEXP x) {
  R_xlen_t n = XLENGTH(x);
  feed_length(state, n);
  for_each_run(x, n, data_in_memory<double>(x), REAL_GET_REGION,
               [&state](const double* run, R_xlen_t count) {
                 feed_double_run(state, run, count);
               });
}

// Strings enter as their stored bytes, untranslated: the digest must not
// depend on the session's locale.
void feed_string_payload(hash_state& state, SEXP x) {
  R_xlen_t n = XLENGTH(x);
  feed_length(state, n);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = STRING_ELT(x, i);
    if (element == R_NaString) {
      feed_u32(state, 1);
      continue;
    }
    int size = LENGTH(element);
    feed_u32(state, 0);
    feed_u32(state, static_cast<std::uint32_t>(size));
    feed_bytes(state, R_CHAR(element), static_cast<std::size_t>(size));
  }
}

void feed_list_payload(hash_state& state, SEXP x) {
  // Nesting is only bounded by memory; let R raise its own stack error
  // before the recursion can overflow the native stack.
  R_CheckStack();
  R_xlen_t n = XLENGTH(x);
  feed_length(state, n);
  for (R_xlen_t i = 0; i < n; ++i) {
    feed_object(state, VECTOR_ELT(x, i));
  }
}

using payload_feeder = void (*)(hash_state&, SEXP);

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

void feed_attributes(hash_state& state, SEXP x) {
  // Without any attribute every getter below answers NULL, and an absent
  // attribute feeds nothing: skipping them leaves the stream unchanged.
  if (ATTRIB(x) == R_NilValue) return;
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
    feed_object(state, symbols[i]);
    feed_object(state, value);
    if (fresh) UNPROTECT(1);
  }
}

void feed_object(hash_state& state, SEXP x) {
  SEXPTYPE type = TYPEOF(x);
  feed_u32(state, static_cast<std::uint32_t>(type));
  payload_feeder feed_payload =
      static_cast<unsigned int>(type) <= 24 ? payload_feeders[type] : nullptr;
  if (feed_payload == nullptr) refuse_type(type);
  feed_payload(state, x);
  feed_attributes(state, x);
}

}  // namespace

SEXP hash(SEXP x) {
  hash_state state = hash_start;
  feed_object(state, x);
  char text[33];
  format_digest(state, text);
  return Rf_mkString(text);
}

namespace {

// Reads an ALTREP raw vector the way the raw digest always has: element by
// element up to 256 bytes, in regions of 64 above. R lets a region method
// copy fewer bytes than asked for, so each region feeds exactly what the
// method returned and the next one starts where it stopped.
void feed_altrep_raw(hash_state& state, SEXP x, R_xlen_t n) {
  hash_state lanes = state;
  if (n <= 256) {
    for (R_xlen_t i = 0; i < n; ++i) feed_byte(lanes, RAW_ELT(x, i));
    state = lanes;
    return;
  }
  Rbyte region[64];
  for (R_xlen_t start = 0; start < n;) {
    R_xlen_t wanted = n - start < 64 ? n - start : 64;
    R_xlen_t got = RAW_GET_REGION(x, start, wanted, region);
    // A read that returns nothing would never finish the vector.
    if (got <= 0 || got > wanted) refuse_altrep_read(x);
    for (R_xlen_t i = 0; i < got; ++i) feed_byte(lanes, region[i]);
    start += got;
  }
  state = lanes;
}

}  // namespace

std::string hash_raw(cpp4r::r_vector<unsigned char> bytes) {
  hash_state state = hash_start;
  const R_xlen_t n = bytes.size();
  if (const unsigned char* data = bytes.data_ptr()) {
    // An ordinary vector: the view has its data pointer, read in place.
    feed_bytes(state, data, static_cast<std::size_t>(n));
  } else {
    // An ALTREP vector's reads run its own methods, which may raise an R
    // error. One guard around the whole loop turns that jump into an
    // exception, so the view still releases its vector on the way out.
    SEXP x = bytes.data();
    cpp4r::unwind_protect([&] { feed_altrep_raw(state, x, n); });
  }
  char text[33];
  format_digest(state, text);
  return std::string(text, 32);
}

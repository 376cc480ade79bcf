#include "value-text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stream.h"

namespace {

// Enough to recognise a value by: a setting is one element, and a longer
// value is wrong whatever its tail holds.
constexpr R_xlen_t elements_shown = 5;
constexpr std::size_t string_bytes_shown = 40;
constexpr int list_depth_shown = 2;

// Appends to a fixed buffer and drops what does not fit, so that the text
// needs no allocation and leaves nothing to free when an R error follows.
struct text_writer {
  char* out;
  std::size_t size;
  std::size_t used;

  void add(const char* text, std::size_t n) {
    const std::size_t room = size - 1 - used;
    if (n > room) n = room;
    std::memcpy(out + used, text, n);
    used += n;
    out[used] = '\0';
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  void add_format(const char* format, ...) {
    char piece[64];
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    if (n <= 0) return;
    const std::size_t written = static_cast<std::size_t>(n);
    add(piece, written < sizeof piece ? written : sizeof piece - 1);
  }
};

// The fewest significant digits, from 15 (R's print) up to 17 (always
// enough), that read back as the same double: 1 + 1e-15 is not "1". NA,
// NaN and the infinities are told apart by their bits, as the digest does
// (stream.h), which -ffast-math leaves alone.
void add_double(text_writer& text, double x, bool alone) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  constexpr std::uint64_t magnitude = 0x7fffffffffffffffULL;
  constexpr std::uint64_t infinity = 0x7ff0000000000000ULL;
  if ((bits & magnitude) > infinity) {
    const bool na = double_pattern(bits) == na_real_pattern;
    text.add(na ? (alone ? "NA_real_" : "NA") : "NaN");
    return;
  }
  if ((bits & magnitude) == infinity) {
    text.add(bits == infinity ? "Inf" : "-Inf");
    return;
  }
  char digits[32];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(digits, sizeof digits, "%.*g", precision, x);
    if (std::strtod(digits, nullptr) == x) break;
  }
  text.add(digits);
}

// How many of the bytes are shown: all of a short text, else
// string_bytes_shown cut back to a character's first byte.
std::size_t shown_length(const char* bytes) {
  std::size_t length = std::strlen(bytes);
  if (length <= string_bytes_shown) return length;
  length = string_bytes_shown;
  while (length > 0 && (static_cast<unsigned char>(bytes[length]) & 0xc0) == 0x80) {
    --length;
  }
  return length;
}

// Bytes in double quotes, with R's escapes for quotes, backslashes and
// control characters; a long text is cut, and "..." says so.
void add_quoted(text_writer& text, const char* bytes) {
  const std::size_t length = shown_length(bytes);
  const bool cut = bytes[length] != '\0';
  text.add("\"");
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '"' || byte == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(byte)};
      text.add(escaped, 2);
    } else if (byte == '\n') {
      text.add("\\n");
    } else if (byte == '\t') {
      text.add("\\t");
    } else if (byte == '\r') {
      text.add("\\r");
    } else if (byte < 0x20 || byte == 0x7f) {
      text.add_format("\\%03o", byte);
    } else {
      text.add(bytes + i, 1);
    }
  }
  text.add(cut ? "...\"" : "\"");
}

void add_string(text_writer& text, SEXP element, bool alone) {
  if (element == R_NaString) {
    text.add(alone ? "NA_character_" : "NA");
  } else {
    add_quoted(text, R_CHAR(element));
  }
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A name as R writes it before " = ": as it is where it is syntactic (in
// ASCII, whatever the locale), else in backticks.
void add_name(text_writer& text, SEXP names, R_xlen_t i) {
  if (names == R_NilValue) return;
  SEXP name = STRING_ELT(names, i);
  if (name == R_NaString || *R_CHAR(name) == '\0') return;
  const char* bytes = R_CHAR(name);
  bool syntactic = is_letter(bytes[0]) || bytes[0] == '.';
  for (const char* c = bytes; *c != '\0' && syntactic; ++c) {
    syntactic = is_letter(*c) || (*c >= '0' && *c <= '9') || *c == '.' || *c == '_';
  }
  const std::size_t length = shown_length(bytes);
  if (!syntactic) text.add("`");
  text.add(bytes, length);
  if (bytes[length] != '\0') text.add("...");
  if (!syntactic) text.add("`");
  text.add(" = ");
}

void add_value(text_writer& text, SEXP value, int depth);

void add_element(text_writer& text, SEXP value, R_xlen_t i, bool alone, int depth) {
  switch (TYPEOF(value)) {
    case LGLSXP: {
      int x;
      LOGICAL_GET_REGION(value, i, 1, &x);
      text.add(x == NA_LOGICAL ? "NA" : x != 0 ? "TRUE" : "FALSE");
      break;
    }
    case INTSXP: {
      int x;
      INTEGER_GET_REGION(value, i, 1, &x);
      if (x == NA_INTEGER) {
        text.add(alone ? "NA_integer_" : "NA");
      } else {
        text.add_format("%dL", x);
      }
      break;
    }
    case REALSXP: {
      double x;
      REAL_GET_REGION(value, i, 1, &x);
      add_double(text, x, alone);
      break;
    }
    case STRSXP:
      add_string(text, STRING_ELT(value, i), alone);
      break;
    case RAWSXP:
      text.add_format("as.raw(0x%02x)", RAW_ELT(value, i));
      break;
    case VECSXP:
      add_value(text, VECTOR_ELT(value, i), depth + 1);
      break;
    default:
      break;
  }
}

// Whether "factor" is among the classes.
bool is_factor(SEXP classes) {
  if (TYPEOF(classes) != STRSXP) return false;
  for (R_xlen_t i = 0; i < XLENGTH(classes); ++i) {
    if (std::strcmp(R_CHAR(STRING_ELT(classes, i)), "factor") == 0) return true;
  }
  return false;
}

// factor(c("8", "9")): the labels of its codes, each NA where the code
// has no level.
void add_factor(text_writer& text, SEXP value) {
  SEXP levels = Rf_getAttrib(value, R_LevelsSymbol);
  const R_xlen_t count = XLENGTH(value);
  const R_xlen_t level_count = TYPEOF(levels) == STRSXP ? XLENGTH(levels) : 0;
  if (count == 0) {
    text.add("factor(character(0))");
    return;
  }
  const R_xlen_t shown = count < elements_shown ? count : elements_shown;
  text.add(count == 1 ? "factor(" : "factor(c(");
  for (R_xlen_t i = 0; i < shown; ++i) {
    if (i > 0) text.add(", ");
    int code;
    INTEGER_GET_REGION(value, i, 1, &code);
    if (code == NA_INTEGER || code < 1 || code > level_count) {
      text.add("NA");
    } else {
      add_string(text, STRING_ELT(levels, code - 1), false);
    }
  }
  text.add(shown < count ? ", ...))" : count == 1 ? ")" : "))");
  if (shown < count) text.add_format(" of length %lld", static_cast<long long>(count));
}

const char* empty_vector(int type) {
  switch (type) {
    case LGLSXP:
      return "logical(0)";
    case INTSXP:
      return "integer(0)";
    case REALSXP:
      return "numeric(0)";
    case STRSXP:
      return "character(0)";
    case RAWSXP:
      return "raw(0)";
    case VECSXP:
      return "list()";
    default:
      return nullptr;
  }
}

void add_vector(text_writer& text, SEXP value, int depth) {
  const int type = TYPEOF(value);
  const R_xlen_t count = XLENGTH(value);
  if (count == 0) {
    text.add(empty_vector(type));
    return;
  }
  if (type == VECSXP && depth >= list_depth_shown) {
    text.add("list(...)");
    return;
  }
  SEXP names = Rf_getAttrib(value, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) names = R_NilValue;
  const bool alone = count == 1 && names == R_NilValue && type != VECSXP;
  if (alone) {
    add_element(text, value, 0, true, depth);
    return;
  }
  const R_xlen_t shown = count < elements_shown ? count : elements_shown;
  text.add(type == VECSXP ? "list(" : "c(");
  for (R_xlen_t i = 0; i < shown; ++i) {
    if (i > 0) text.add(", ");
    add_name(text, names, i);
    add_element(text, value, i, false, depth);
  }
  text.add(shown < count ? ", ...)" : ")");
  if (shown < count) text.add_format(" of length %lld", static_cast<long long>(count));
}

void add_value(text_writer& text, SEXP value, int depth) {
  const int type = TYPEOF(value);
  if (value == R_NilValue) {
    text.add("NULL");
    return;
  }
  if (empty_vector(type) == nullptr) {
    text.add_format("a value of type '%s' and length %lld",
                    Rf_type2char(static_cast<SEXPTYPE>(type)),
                    static_cast<long long>(Rf_xlength(value)));
    return;
  }
  SEXP classes = Rf_getAttrib(value, R_ClassSymbol);
  if (type == INTSXP && is_factor(classes)) {
    add_factor(text, value);
    return;
  }
  if (classes == R_NilValue) {
    add_vector(text, value, depth);
    return;
  }
  text.add("structure(");
  add_vector(text, value, depth);
  text.add(", class = ");
  add_vector(text, classes, 0);
  text.add(")");
}

}  // namespace

void write_value_text(SEXP value, char* out, std::size_t size) {
  text_writer text{out, size, 0};
  out[0] = '\0';
  add_value(text, value, 0);
}

void write_quoted_text(const char* bytes, char* out, std::size_t size) {
  text_writer text{out, size, 0};
  out[0] = '\0';
  add_quoted(text, bytes);
}

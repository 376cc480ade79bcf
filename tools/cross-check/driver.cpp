// Digests a table of byte streams with the format's steps alone (src/stream.h,
// no R), one line per case: "<name> <digest>". tools/cross-check.sh builds
// this for other architectures and compares their lines with this machine's.
// Every stream is formed as the walk over R values forms it: integers and
// doubles are laid out in memory in the host's own order and fed as runs, so
// a big-endian host takes its own path through the same functions.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stream.h"

namespace {

// Type tags are plain 32-bit fields. The cases below use 0 for NULL, 1 for a symbol, 10 for
// logical, 13 for integer, 14 for double, 16 for strings, 19 for a list and 24 for raw.
void feed_tag(hash_state& s, std::uint32_t tag) { feed_u32(s, tag); }
// Vector lengths take 64 bits, so one above 2^31 - 1 needs no second form. The sizes of strings
// and symbols are 32-bit fields instead.
void feed_length(hash_state& s, std::uint64_t n) { feed_u64(s, n); }

// An integer or logical vector: tag, length, elements as a run from memory.
void feed_ints(hash_state& s, std::uint32_t tag, const std::vector<std::int32_t>& v) {
  feed_tag(s, tag);
  feed_length(s, v.size());
  feed_u32_run(s, v.data(), v.size());
}

// A double vector from bit patterns. The patterns are copied into memory as
// integers: assigning them through a double could change a signalling NaN
// on x87 before the digest ever saw it.
void feed_doubles(hash_state& s, const std::vector<std::uint64_t>& bits) {
  std::vector<unsigned char> memory(8 * bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) std::memcpy(&memory[8 * i], &bits[i], 8);
  feed_tag(s, 14);
  feed_length(s, bits.size());
  // The patterns arrive here unaltered, so any special handling of NA, NaN or -0 has to come from
  // feed_double_run() itself.
  feed_double_run(s, memory.data(), bits.size());
}

// A present string is a 0 marker, its size and its bytes. The text "NA" gives 0, 2, 'N', 'A',
// while a missing string is the marker 1 alone, so the two cannot be confused.
void feed_string_element(hash_state& s, const std::string& text) {
  feed_u32(s, 0);
  // The size counts bytes, not characters: "caf\xc3\xa9" gives 5.
  feed_u32(s, static_cast<std::uint32_t>(text.size()));
  feed_bytes(s, text.data(), text.size());
}

void feed_na_string_element(hash_state& s) { feed_u32(s, 1); }

// Cannot express a missing element, since each text gets the 0 marker. Cases with NA feed the tag,
// the length and the elements by hand.
void feed_strings(hash_state& s, const std::vector<std::string>& texts) {
  feed_tag(s, 16);
  feed_length(s, texts.size());
  for (const std::string& text : texts) feed_string_element(s, text);
}

// Unlike a string element, a symbol has its own tag and no marker for NA before the size.
void feed_symbol(hash_state& s, const std::string& name) {
  feed_tag(s, 1);
  feed_u32(s, static_cast<std::uint32_t>(name.size()));
  feed_bytes(s, name.data(), name.size());
}

void feed_raw(hash_state& s, const std::vector<unsigned char>& bytes) {
  feed_tag(s, 24);
  feed_length(s, bytes.size());
  feed_bytes(s, bytes.data(), bytes.size());
}

// An attribute: its symbol, then its value.
template <typename Value>
void feed_attribute(hash_state& s, const char* name, Value value) {
  // Neither a count nor an end mark is fed for attributes. They follow the complete value they
  // belong to, and their order is part of the stream, so swapping two calls changes what is
  // digested.
  feed_symbol(s, name);
  value(s);
}

std::vector<unsigned char> positions(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // The bytes count up and wrap: 300 positions give 0 to 255 and then 0 to 43.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i % 256);
  return bytes;
}

// `feed` is a plain function pointer, which a lambda converts to only if it captures nothing. Each
// case must therefore build its data inside its own body.
struct stream_case {
  const char* name;
  void (*feed)(hash_state&);
};

// R stores a missing integer or logical as INT_MIN, which is why the lowest ordinary integer among
// the cases is -INT_MAX.
const std::int32_t na_integer = INT_MIN;

const stream_case cases[] = {
    // Raw byte runs, as hash_raw() feeds them.
    {"bytes-empty", [](hash_state&) {}},
    {"bytes-00", [](hash_state& s) { feed_byte(s, 0x00); }},
    {"bytes-ff", [](hash_state& s) { feed_byte(s, 0xff); }},
    {"bytes-abc", [](hash_state& s) { feed_bytes(s, "abc", 3); }},
    {"bytes-00-ff",
     [](hash_state& s) {
       // The same two bytes are fed in reverse in the next case, so the pair shows whether byte
       // order counts.
       feed_byte(s, 0x00);
       feed_byte(s, 0xff);
     }},
    {"bytes-ff-00",
     [](hash_state& s) {
       feed_byte(s, 0xff);
       feed_byte(s, 0x00);
     }},
    {"bytes-positions-300",
     [](hash_state& s) {
       auto b = positions(300);
       feed_bytes(s, b.data(), b.size());
     }},
    {"bytes-positions-100000",
     [](hash_state& s) {
       auto b = positions(100000);
       feed_bytes(s, b.data(), b.size());
     }},
    // Fixed-width fields.
    {"u32-values",
     [](hash_state& s) {
       // 255 and 256 differ in which byte is set, so a field fed in the wrong byte order shows up
       // here.
       for (std::uint32_t v : {0u, 1u, 255u, 256u, 0x80000000u, 0xffffffffu})
         feed_u32(s, v);
     }},
    {"lengths",
     [](hash_state& s) {
       // 2147483653 is past the signed 32-bit range, and 1 << 40 has only zeros in its low 32
       // bits, so a length cut to 32 bits would be fed as 0.
       for (std::uint64_t n :
            {0ull, 1ull, 2147483647ull, 2147483653ull, 1ull << 40, ~0ull})
         feed_length(s, n);
     }},
    // The worked values.
    {"NULL", [](hash_state& s) { feed_tag(s, 0); }},
    {"1L", [](hash_state& s) { feed_ints(s, 13, {1}); }},
    {"1:3",
     [](hash_state& s) {
       feed_ints(s, 13, {1, 2, 3});
     }},
    {"TRUE", [](hash_state& s) { feed_ints(s, 10, {1}); }},
    {"1", [](hash_state& s) { feed_doubles(s, {0x3ff0000000000000ull}); }},
    {"0", [](hash_state& s) { feed_doubles(s, {0}); }},
    {"-0", [](hash_state& s) { feed_doubles(s, {0x8000000000000000ull}); }},
    {"NA_real_", [](hash_state& s) { feed_doubles(s, {0x7ff00000000007a2ull}); }},
    {"c(1, 2, 3)",
     [](hash_state& s) {
       feed_doubles(
           s, {0x3ff0000000000000ull, 0x4000000000000000ull, 0x4008000000000000ull});
     }},
    {"\"a\"", [](hash_state& s) { feed_strings(s, {"a"}); }},
    {"\"\"", [](hash_state& s) { feed_strings(s, {""}); }},
    {"NA_character_",
     [](hash_state& s) {
       feed_tag(s, 16);
       feed_length(s, 1);
       feed_na_string_element(s);
     }},
    {"\"NA\"", [](hash_state& s) { feed_strings(s, {"NA"}); }},
    {"as.raw(1:3)",
     [](hash_state& s) {
       feed_raw(s, {1, 2, 3});
     }},
    {"list()",
     [](hash_state& s) {
       // An empty list still feeds its length, which sets it apart from NULL, a tag with nothing
       // after it.
       feed_tag(s, 19);
       feed_length(s, 0);
     }},
    {"list(NULL)",
     [](hash_state& s) {
       // Elements follow the length directly, each starting with its own tag. Here the single
       // element is the tag 0 of NULL.
       feed_tag(s, 19);
       feed_length(s, 1);
       feed_tag(s, 0);
     }},
    {"quote(abc)", [](hash_state& s) { feed_symbol(s, "abc"); }},
    {"c(a = 1L)",
     [](hash_state& s) {
       feed_ints(s, 13, {1});
       feed_attribute(s, "names", [](hash_state& t) { feed_strings(t, {"a"}); });
     }},
    {"factor(c(\"b\", \"a\"))",
     [](hash_state& s) {
       // The codes are 1-based places in the levels: "b" is level 2 of "a", "b", and "a" is level
       // 1.
       feed_ints(s, 13, {2, 1});
       feed_attribute(s, "class", [](hash_state& t) { feed_strings(t, {"factor"}); });
       feed_attribute(s, "levels", [](hash_state& t) { feed_strings(t, {"a", "b"}); });
     }},
    {"data.frame(x = 1:2)",
     [](hash_state& s) {
       feed_tag(s, 19);
       // A data frame is a list of columns, so the length is 1 for its one column, not 2 for its
       // rows.
       feed_length(s, 1);
       feed_ints(s, 13, {1, 2});
       feed_attribute(s, "names", [](hash_state& t) { feed_strings(t, {"x"}); });
       feed_attribute(s, "class", [](hash_state& t) { feed_strings(t, {"data.frame"}); });
       // The row names are fed as the full run 1, 2, not as the compact c(NA, -2) that R may hold
       // in memory.
       feed_attribute(s, "row.names", [](hash_state& t) { feed_ints(t, 13, {1, 2}); });
     }},
    {"matrix(1:4, 2)",
     [](hash_state& s) {
       feed_ints(s, 13, {1, 2, 3, 4});
       feed_attribute(s, "dim", [](hash_state& t) { feed_ints(t, 13, {2, 2}); });
     }},
    {"list(a = 1L, b = list(\"b\"))",
     [](hash_state& s) {
       feed_tag(s, 19);
       feed_length(s, 2);
       feed_ints(s, 13, {1});
       // The inner list is fed whole, in place, before the outer list's names. Nothing marks its
       // end: its length of 1 tells where it stops.
       feed_tag(s, 19);
       feed_length(s, 1);
       feed_strings(s, {"b"});
       feed_attribute(s, "names", [](hash_state& t) { feed_strings(t, {"a", "b"}); });
     }},
    // Integer and logical runs, NA included.
    {"integers",
     [](hash_state& s) {
       feed_ints(s, 13, {0, -1, 1, 255, 256, -256, INT_MAX, na_integer, -INT_MAX});
     }},
    {"NA_integer_", [](hash_state& s) { feed_ints(s, 13, {na_integer}); }},
    {"logicals",
     [](hash_state& s) {
       // Logicals are 32-bit elements like integers, with the same NA, so only the tag 10
       // separates them from an integer vector of equal values.
       feed_ints(s, 10, {1, 0, na_integer, 0, 1});
     }},
    {"NA (logical)", [](hash_state& s) { feed_ints(s, 10, {na_integer}); }},
    {"integers-1:100000",
     [](hash_state& s) {
       std::vector<std::int32_t> v(100000);
       for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i + 1);
       feed_ints(s, 13, v);
     }},
    // Doubles: every special value, each in its own vector and all in one run.
    {"NA_real_ negative",
     [](hash_state& s) { feed_doubles(s, {0xfff00000000007a2ull}); }},
    {"NA_real_ quiet", [](hash_state& s) { feed_doubles(s, {0x7ff80000000007a2ull}); }},
    {"NA_real_ quiet negative",
     [](hash_state& s) { feed_doubles(s, {0xfff80000000007a2ull}); }},
    {"NaN", [](hash_state& s) { feed_doubles(s, {0x7ff8000000000000ull}); }},
    {"-NaN", [](hash_state& s) { feed_doubles(s, {0xfff8000000000000ull}); }},
    {"NaN payload", [](hash_state& s) { feed_doubles(s, {0x7ff0000000000001ull}); }},
    {"Inf", [](hash_state& s) { feed_doubles(s, {0x7ff0000000000000ull}); }},
    {"-Inf", [](hash_state& s) { feed_doubles(s, {0xfff0000000000000ull}); }},
    {"smallest denormal", [](hash_state& s) { feed_doubles(s, {1}); }},
    {"-smallest denormal",
     [](hash_state& s) { feed_doubles(s, {0x8000000000000001ull}); }},
    {"largest double", [](hash_state& s) { feed_doubles(s, {0x7fefffffffffffffull}); }},
    {"pi", [](hash_state& s) { feed_doubles(s, {0x400921fb54442d18ull}); }},
    {"doubles-special-run",
     [](hash_state& s) {
       // Special patterns sit beside ordinary numbers in one run, so handling one element must
       // leave its neighbours as they were.
       feed_doubles(
           s, {0x7ff00000000007a2ull, 0xfff00000000007a2ull, 0x7ff8000000000000ull,
               0xfff8000000000000ull, 0, 0x8000000000000000ull, 0x7ff0000000000000ull,
               0xfff0000000000000ull, 1, 0x3ff0000000000000ull});
     }},
    // Strings: bytes above 0x7f enter as they are stored.
    {"strings",
     [](hash_state& s) {
       // The first two are the same word in UTF-8 (5 bytes) and Latin-1 (4 bytes). They are fed as
       // different streams because nothing is re-encoded.
       feed_strings(s, {"caf\xc3\xa9", "caf\xe9", "\xff\xfe", "long string with spaces"});
     }},
    {"strings-with-NA",
     [](hash_state& s) {
       feed_tag(s, 16);
       feed_length(s, 3);
       // The text "NA", a missing string and an empty string stand side by side: markers 0, 1 and
       // 0, with sizes 2, none and 0.
       feed_string_element(s, "NA");
       feed_na_string_element(s);
       feed_string_element(s, "");
     }},
    {"string-10000",
     [](hash_state& s) { feed_strings(s, {std::string(10000, '\xe9')}); }},
    {"raw-positions-1000", [](hash_state& s) { feed_raw(s, positions(1000)); }},
};

}  // namespace

int main() {
  for (const stream_case& c : cases) {
    // Each case starts from a fresh copy of the start state, so adding, removing or reordering
    // cases leaves the other digests unchanged.
    hash_state state = hash_start;
    c.feed(state);
    // Room for 32 characters and the terminating null that %s relies on.
    char text[33];
    format_digest(state, text);
    // A tab separates the fields because names such as "smallest denormal" contain spaces.
    std::printf("%s\t%s\n", c.name, text);
  }
  return 0;
}

#' The digest format: the bytes behind a digest
#'
#' Every digest that [hash()] and [hash_raw()] return is the state of two
#' 64-bit lanes after a stream of bytes has passed through them. This page
#' describes that stream exactly, so that a stored digest can be checked or
#' recomputed, in R or by another program.
#'
#' @section The two lanes:
#' Two unsigned 64-bit lanes, `h1` and `h2`, start at fixed values and take
#' every byte of the stream, one byte after the other, each with its own
#' multiplier:
#'
#' | lane | start value | multiplier |
#' |---|---|---|
#' | `h1` | `0xcbf29ce484222325` | `0x00000100000001b3` |
#' | `h2` | `0x9e3779b97f4a7c15` | `0xc2b2ae3d27d4eb4f` |
#'
#' For each byte `b`, taken as a number from 0 to 255 (never sign-extended),
#' each lane becomes (lane XOR `b`) times its multiplier, modulo 2^64. The two
#' lanes never mix, and there is no final step: the lanes after the last
#' byte are the digest. `h1` alone is the FNV-1a 64-bit hash of the stream;
#' `h2` is the same step with other constants (its start value is 2^64
#' divided by the golden ratio).
#'
#' The digest text is `h1` and then `h2`, each as 16 lowercase hexadecimal
#' digits with leading zeros: always 32 characters, the lanes parted at
#' character 16. The empty stream gives the start values,
#' `cbf29ce4842223259e3779b97f4a7c15`.
#'
#' [hash_raw()] feeds the bytes of its raw vector and nothing else: no type,
#' no length, no attribute. [hash()] feeds the stream of the value, below.
#'
#' @section The stream of a value:
#' Numbers of more than one byte enter least significant byte first on every
#' platform: the 4-byte integer 1 is `01 00 00 00`. Type tags, string flags
#' and byte counts take 4 bytes, vector lengths 8 bytes (also when they are
#' 0; a vector longer than 2^31 - 1 feeds its whole length). A value feeds,
#' with nothing between the parts and no end mark:
#' 1. its type tag: R's code of its type, as 4 bytes;
#' 2. its payload, by type;
#' 3. its attributes.
#'
#' The type tags, the first of their 4 bytes (the other three are zero),
#' and the payloads:
#' * `NULL`, `00`: nothing.
#' * symbol, `01`: the byte count of the name (4 bytes), then the name's
#'   bytes.
#' * logical, `0a`: the length n (8 bytes), then each element as a 4-byte
#'   integer: `FALSE` 0, `TRUE` 1, `NA` `00 00 00 80`.
#' * integer, `0d`: n (8 bytes), then each element in 4 bytes; `NA` is
#'   `00 00 00 80`.
#' * double, `0e`: n (8 bytes), then each element in 8 bytes, normalised
#'   (below).
#' * character, `10`: n (8 bytes), then each element: `NA` as the 4-byte
#'   integer 1; any other string as the 4-byte integer 0, its byte count
#'   (4 bytes) and its bytes.
#' * list, `13`: n (8 bytes), then each element as a whole value: tag,
#'   payload, attributes.
#' * raw, `18`: n (8 bytes), then the bytes.
#'
#' Every other type is refused with an error; nothing is fed for it.
#'
#' **Strings** and symbol names feed the bytes that R stores, untranslated,
#' and no encoding mark: the same text in UTF-8 and in Latin-1 feeds
#' different bytes. `NA_character_` is R's NA string itself; the two letters `"NA"`
#' are an ordinary string (`00 00 00 00 02 00 00 00 4e 41`).
#'
#' **Doubles** are normalised to one bit pattern for each group of values
#' that R treats as one:
#' * `NA` (any NaN whose low 32-bit word is 1954, which is how R marks
#'   `NA_real_`, whatever its other bits): `a2 07 00 00 00 00 f0 7f`;
#' * every other NaN: `00 00 00 00 00 00 f8 7f`;
#' * `0` and `-0`: eight zero bytes;
#' * any other double: its own 8 bytes (IEEE 754), least significant first;
#'   1 is `00 00 00 00 00 00 f0 3f`.
#'
#' **Storage** does not enter: a compact sequence or another ALTREP vector
#' feeds the bytes of its ordinary copy, so `1:3` feeds as `c(1L, 2L, 3L)`.
#'
#' @section Attributes:
#' After the payload of every value, `NULL` and symbols included, six
#' attributes are visited in this fixed order: `names`, `class`,
#' `row.names`, `levels`, `dim`, `dimnames`. Each one that is present feeds
#' its name as a symbol (`01 00 00 00`, the name's byte count, the name's
#' bytes) and then its value as a whole value, with the value's own
#' attributes. An absent attribute feeds nothing. The order in which
#' attributes were set plays no part, and every other attribute (a
#' comment, `tsp`, a difftime's `units`, a POSIXct's `tzone`, the slots of
#' an S4 object) is ignored.
#'
#' Values are taken as R's attribute getter reports them: compact row names
#' as the integer vector `1..n` (so compact and explicit row names digest
#' alike), and the names of a one-dimensional array as the first element of
#' its dimnames.
#'
#' @section Worked examples:
#' Bytes in hexadecimal, in the order they are fed:
#' * `1L`: `0d 00 00 00` (integer), `01 00 00 00 00 00 00 00` (length 1),
#'   `01 00 00 00` (the element); digest `ca6338a99ed72948f30f3069300c4598`.
#' * `NA_real_`: `0e 00 00 00` (double), `01 00 00 00 00 00 00 00`,
#'   `a2 07 00 00 00 00 f0 7f`; digest `782c0cd422b01568c4aaca0a405a5fc0`.
#' * `"a"`: `10 00 00 00` (character), `01 00 00 00 00 00 00 00`,
#'   `00 00 00 00` (not NA), `01 00 00 00` (one byte), `61`; digest
#'   `ee4bd419031d2c9cd5566edc8ff2165c`.
#' * `factor(c("b", "a"))`, whose codes are 2, 1 and whose levels are `"a"`,
#'   `"b"`; digest `c2b28dd565f7771856e5025572d45e34`:
#'   1. the codes: `0d 00 00 00`, `02 00 00 00 00 00 00 00`,
#'      `02 00 00 00 01 00 00 00`;
#'   2. the symbol `class`: `01 00 00 00 05 00 00 00 63 6c 61 73 73`, and
#'      its value `"factor"`: `10 00 00 00 01 00 00 00 00 00 00 00`,
#'      `00 00 00 00 06 00 00 00 66 61 63 74 6f 72`;
#'   3. the symbol `levels`: `01 00 00 00 06 00 00 00 6c 65 76 65 6c 73`, and
#'      its value: `10 00 00 00 02 00 00 00 00 00 00 00`,
#'      `00 00 00 00 01 00 00 00 61`, `00 00 00 00 01 00 00 00 62`.
#'
#'   It has no names, row.names, dim or dimnames, which therefore feed
#'   nothing; class comes before levels.
#'
#' Since [hash_raw()] feeds bytes alone, `hash_raw()` of a value's stream is
#' the value's digest: the examples below check two of these streams so.
#'
#' @section What the digest is not:
#' * **Not collision-resistant.** The lanes are plain multiply steps, made
#'   to be fast on small values, not to withstand a search for two inputs
#'   with one digest. Nor are they independent: both start values leave 1
#'   when divided by 4 and both multipliers leave 3, and XOR with a byte and
#'   a product, taken modulo 4, depend only on the low two bits of what goes
#'   in. So the low two bits of `h1` and `h2` are always equal (the last
#'   hexadecimal digits of the two halves agree modulo 4), and a digest
#'   holds at most 126 bits, not 128.
#' * **Not a record of where a value ends.** The attributes of a value have
#'   no count and no end mark, and an attribute's name feeds exactly as a
#'   symbol does. So `list(structure(1L, names = "a"), 2L, quote(names),
#'   "b")` and `list(1L, quote(names), "a", structure(2L, names = "b"))`,
#'   two lists of length 4 that differ, feed the same bytes and share a
#'   digest: the names attribute of the first list's `1L` (the symbol
#'   `names`, then `"a"`) feeds what the second list's elements 2 and 3
#'   feed, and the names attribute of the second list's `2L` what the first
#'   list's elements 3 and 4 feed.
#'
#' Digests are cache keys for values that you make, not a defence against
#' values made to collide; where values come from someone else, use a
#' cryptographic hash of their serialization.
#'
#' @section A frozen format:
#' This format does not change: the package's tests hold a frozen corpus of
#' more than 200 values (every accepted type and storage form, each of the
#' six attributes, special doubles, strings in every encoding) with their
#' digests, and a release that changed any of them would be a breaking
#' change. In the package's sources, `tests/testthat/fixtures/corpus.txt`
#' is plain text that needs no R: for each value its name, the R code that
#' makes it (every string with its bytes and encoding, special doubles as
#' their bytes), the length of its byte stream, the stream itself in hex
#' (all but one value of 4 MB) and its digest. Another implementation can
#' check its lanes on the streams and its walk on the values. The same
#' values are in `tests/testthat/fixtures/corpus.rds` (a named list, for
#' [readRDS()]) and their digests in
#' `tests/testthat/fixtures/corpus-digests.txt`, one a line in the same
#' order; the package's tests check all three against each other.
#'
#' @seealso [hash()] and [hash_raw()], which compute digests; [hash_diff()],
#'   which says where two values part in this stream.
#' @name digest-format
#' @rdname digest-format
#' @examples
#' # The stream of 1L, fed as bytes alone, gives the digest of 1L
#' stream <- as.raw(c(0x0d, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0))
#' hash_raw(stream)
#' hash(1L)
#'
#' # NA_real_ feeds its fixed pattern
#' stream <- as.raw(c(0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
#'                    0xa2, 0x07, 0, 0, 0, 0, 0xf0, 0x7f))
#' hash_raw(stream) == hash(NA_real_)
#'
#' # The empty stream: the two start values
#' hash_raw(raw())
#'
#' # The low two bits of the two lanes agree
#' digests <- vapply(list(NULL, 1:3, "a", mtcars), hash, "")
#' low_bits <- function(digit) bitwAnd(strtoi(digit, 16L), 3L)
#' low_bits(substr(digests, 16, 16)) == low_bits(substr(digests, 32, 32))
NULL

#' dravelkin: fast deterministic digests of R values
#'
#' dravelkin turns an R value into a 32-character hexadecimal digest that is
#' the same in every R process, session and locale, so that it can serve as a
#' key for caches, memoisation and deduplication.
#'
#' * [hash()] digests the structure of a value: its type, length, elements
#'   and six attributes (names, class, row.names, levels, dim, dimnames).
#' * [hash_raw()] digests only the bytes of a raw vector; [hash_file()] the
#'   bytes of files.
#' * [hash_diff()] says where two values differ for the digest: why a cache
#'   missed, or why two values share a key. [hash_summary()] keeps enough of
#'   a value beside its key for `hash_diff()` to say later what changed.
#' * [key_with_code()] and [key_with_attributes()] make keys that take in
#'   what `hash()` refuses (functions, calls, formulas) or leaves out
#'   (attributes outside the six), for memoise's `hash =` and other caches.
#' * [digest-format] describes the bytes behind a digest, so that stored
#'   keys can be checked or recomputed elsewhere.
#'
#' Three guides go further: [dravelkin_caching] (memoise and cachem, keys
#' for code, what the digest leaves out and how to key each case),
#' [dravelkin_misses] (explaining a cache miss, or a hit that should have
#' missed, with `hash_diff()`) and [dravelkin_speed] (threads, instruction
#' sets and their options).
#'
#' No serialization and nothing from the running process (addresses, time,
#' random numbers, options) enters a digest. Multi-byte numbers enter least
#' significant byte first whatever the host's byte order, and doubles are
#' classified on their bits, so little- and big-endian, 32- and 64-bit
#' platforms give the same digests. `tools/cross-check.sh` in the package's
#' repository shows it: it builds the format's steps for s390x (big-endian),
#' i686 (x87), aarch64 and x86-64 and compares their digests.
#'
#' @examples
#' hash(list(a = 1L, b = list("b")))
#' hash_raw(charToRaw("abc"))
#'
#' # A key for a memoised computation
#' key <- hash(list("model-v2", mtcars))
#' nchar(key)
#'
#' # Why two data frames that print alike give two keys
#' hash_diff(data.frame(n = 1:3), data.frame(n = c(1, 2, 3)))
#' @useDynLib dravelkin, .registration = TRUE
"_PACKAGE"

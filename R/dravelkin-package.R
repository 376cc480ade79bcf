#' dravelkin: fast deterministic digests of R values
#'
#' dravelkin turns an R value into a 32-character hexadecimal digest that is
#' the same in every R process, session and locale, so that it can serve as a
#' key for caches, memoisation and deduplication.
#'
#' * [hash()] digests the structure of a value: its type, length, elements
#'   and six attributes (names, class, row.names, levels, dim, dimnames).
#' * [hash_raw()] digests only the bytes of a raw vector.
#'
#' No serialization and nothing from the running process (addresses, time,
#' random numbers, options) enters a digest. Multi-byte numbers enter least
#' significant byte first, which is how every platform that R runs on today
#' stores them.
#'
#' @keywords internal
#' @useDynLib dravelkin, .registration = TRUE
"_PACKAGE"

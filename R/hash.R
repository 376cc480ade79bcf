#' Digest an R value
#'
#' `hash()` computes a deterministic digest of an R value from its structure:
#' the value's type, its length, its elements and six of its attributes,
#' walking lists (and the values of those attributes) recursively.
#'
#' @section What goes into a digest:
#' `hash()` accepts `NULL`, symbols, logical, integer, double, character and
#' raw vectors, and lists of these. Of the attributes, only `names`, `class`,
#' `row.names`, `levels`, `dim` and `dimnames` are digested, in that fixed
#' order, so data frames, factors, matrices and nested lists are covered.
#' Every other attribute (a comment, `tsp`, any custom attribute) is ignored,
#' whatever it holds.
#'
#' Equal values give equal digests whatever their storage: a compact sequence
#' such as `1:3` digests as `c(1L, 2L, 3L)`, compact row names digest as the
#' explicit integers `1..n`, and the order in which attributes were set plays
#' no part. `0` and `-0` digest alike; every `NA_real_` gives one digest and
#' every other `NaN` another.
#'
#' Strings are digested by the bytes that R stores, without translation, so
#' the same text held in UTF-8 and in Latin-1 gives two digests. Use
#' [enc2utf8()] on character data first where that matters.
#'
#' @section Stability:
#' Digests are meant to be stored: the byte stream behind them is a fixed
#' format that does not depend on the R version, the platform's word size
#' or the session. The package's tests hold a frozen corpus of more than 200
#' values (every accepted type and storage form, each hashed attribute,
#' special doubles, strings in every encoding) with their digests; a release
#' that changed any of those digests would be a breaking change of the
#' format.
#'
#' A long digest can be interrupted with Ctrl-C (or Esc in a GUI), which
#' raises R's interrupt condition inside the call.
#'
#' @section What is refused:
#' Functions, environments, calls and formulas, pairlists, expression and
#' complex vectors, external pointers, S4 objects and the other types of R
#' raise an error naming the type, wherever they sit in the value (at the top,
#' inside a list or inside one of the six attributes). A digest of such values
#' could not be deterministic, or would silently ignore what they hold.
#'
#' @param x The value to digest.
#' @return A character vector of length one: 32 lowercase hexadecimal
#'   characters.
#' @seealso [hash_raw()] to digest only the bytes of a raw vector.
#' @export
#' @examples
#' hash(mtcars)
#' hash(list(a = 1L, b = list("b")))
#'
#' # The storage form does not matter
#' identical(hash(1:3), hash(c(1L, 2L, 3L)))
#'
#' # Types matter: integer and double differ
#' hash(1L) == hash(1)
#'
#' # Attributes outside the six are ignored
#' x <- structure(1:3, comment = "not digested")
#' identical(hash(x), hash(1:3))
#'
#' # Functions and environments are refused
#' try(hash(sum))
hash <- function(x) {
  .Call(`_dravelkin_hash`, x)
}

#' Digest the bytes of a raw vector
#'
#' `hash_raw()` digests the sequence of bytes of a raw vector and nothing
#' else: neither its type, nor its length, nor any attribute enters the
#' digest. Its first 16 characters are the FNV-1a 64-bit hash of the bytes.
#'
#' ALTREP raw vectors (for example memory-mapped ones) are read in small
#' regions and never expanded in memory.
#'
#' @param x A raw vector. Any other type is an error.
#' @return A character vector of length one: 32 lowercase hexadecimal
#'   characters.
#' @seealso [hash()] for the structural digest of any supported value.
#' @export
#' @examples
#' hash_raw(charToRaw("abc"))
#'
#' # Attributes are ignored
#' identical(hash_raw(as.raw(1:3)), hash_raw(structure(as.raw(1:3), names = c("a", "b", "c"))))
#'
#' # Only raw vectors are accepted
#' try(hash_raw("abc"))
hash_raw <- function(x) {
  .Call(`_dravelkin_hash_raw`, x)
}

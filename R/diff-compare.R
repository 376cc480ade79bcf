# Which elements of two atomic vectors of one type and length the digest
# sees as different: doubles after their normalisation (any NA alike, any
# other NaN alike, -0 as 0), strings by their bytes. The answer is the
# number of such elements and the first of them.

# Numbers held in memory are compared whole: `!=` reads both vectors in
# place, as fast as identical(), into one logical vector of their length.
# A window is a copy, and copying costs several times the comparison.
# Compact sequences and raw vectors (which may be ALTREP vectors that give
# no pointer to their data) are compared in windows of this many elements,
# so that the comparison holds a few hundred kB at a time whatever the
# length: a compact sequence such as 1:1e9 is read a window at a time and
# never expanded, where `!=` would expand it.
window_elements <- 65536

# x and y are the values as the digest reads them: unclass() of a long
# vector shares its elements rather than copying them.
compare_elements <- function(x, y) {
  n <- length(x)
  # Two arrays of different shapes hold their elements in one order, which
  # `!=` would refuse to compare.
  if (!identical(dim(x), dim(y))) {
    x <- .subset(x, seq_len(n))
    y <- .subset(y, seq_len(n))
  }
  if (is.character(x)) return(compare_strings(x, y))
  if (n <= window_elements) return(tally(differing_in_window(x, y), 0))
  if (!is.raw(x) && !may_be_compact(x) && !may_be_compact(y)) {
    return(tally(differing_in_window(x, y, whole = TRUE), 0))
  }
  count <- 0
  first <- NA_real_
  for (start in seq(1, n, by = window_elements)) {
    span <- start:min(n, start + window_elements - 1)
    found <- differing_in_window(.subset(x, span), .subset(y, span))
    if (length(found) == 0) next
    if (is.na(first)) first <- start - 1 + found[1]
    count <- count + length(found)
  }
  list(count = count, first = first, marks = integer())
}

# R offers no test for a compact sequence, but one is an increasing or
# decreasing run of consecutive whole numbers: its ends are length - 1 apart
# and, when it increases, it is sorted (which R knows of a compact sequence
# without reading it). A vector in memory that passes is compared in
# windows too, which is slower but as exact.
may_be_compact <- function(v) {
  n <- length(v)
  if (!(is.integer(v) || is.double(v)) || n < 2) return(FALSE)
  ends <- c(.subset(v, 1L), .subset(v, n))
  if (anyNA(ends)) return(FALSE)
  span <- ends[2] - ends[1]
  if (span == -(n - 1)) return(TRUE)
  span == n - 1 && !is.unsorted(v)
}

tally <- function(found, offset, marks = integer()) {
  list(count = length(found), first = if (length(found)) offset + found[1] else NA_real_, marks = marks)
}

# Positions, in increasing order, where two windows of numbers, logicals or
# bytes differ for the digest.
differing_in_window <- function(x, y, whole = FALSE) {
  # Most windows of two long vectors are equal: identical() tells so
  # without allocating, and identical windows are equal for the digest.
  # Two whole vectors go straight to `!=`, which reads them once.
  if (!whole && identical(x, y)) return(integer())
  # `!=` answers NA where either side is NA; those places are settled below.
  unequal <- x != y
  differ <- which(unequal)
  if (is.raw(x) || !anyNA(unequal)) return(unname(differ))
  missing <- which(is.na(unequal))
  rm(unequal)
  kind <- function(v) if (is.double(v)) is.na(v) + is.nan(v) else as.integer(is.na(v))
  unname(sort(c(differ, missing[kind(x[missing]) != kind(y[missing])])))
}

# Strings are compared whole rather than in windows: R touches every string
# when it copies a window, which costs as much as a digest, while `!=`
# compares the cached strings by their address. `!=` allocates one logical
# vector of the input's length; every such vector is garbage that R's
# collector sweeps together with all the strings of the session, at a cost
# of several digests, so nothing else of that length is made. The
# candidates of `!=` are checked by their bytes. `!=` translates text held
# in two encodings to one before it compares, so such text is found by its
# bytes where nothing else differs: then the digests differ and no
# candidate explains it.
#
# A candidate with the same bytes on both sides differs only in its
# encoding marks, in a way that R's comparisons see (identical() compares
# strings as `!=` does): "bytes" against UTF-8, or invalid UTF-8 against
# latin1. The digest does not see it; it is returned apart, as `marks`.
compare_strings <- function(x, y) {
  if (identical(x, y) && hash(x) == hash(y)) return(tally(integer(), 0))
  unequal <- x != y
  candidates <- which(unequal)
  alike <- same_bytes(x[candidates], y[candidates])
  marks <- unname(candidates[alike])
  candidates <- candidates[!alike]
  missing <- integer()
  if (anyNA(x) || anyNA(y)) {
    missing <- which(is.na(unequal))
    missing <- missing[is.na(x[missing]) != is.na(y[missing])]
  }
  rm(unequal)
  found <- unname(sort(c(candidates, missing)))
  if (length(found) == 0 && hash(x) != hash(y)) found <- which(!same_bytes(x, y))
  tally(found, 0, marks)
}

# Whether each pair of strings holds the same bytes and the same NA-ness.
# R caches one string for one content and one encoding mark, so where the
# marks agree `==` compares the bytes; only pairs whose marks differ need
# their bytes read.
same_bytes <- function(x, y) {
  same <- is.na(x) == is.na(y)
  present <- which(same & !is.na(x))
  if (length(present) == 0) return(same)
  marks_agree <- Encoding(x[present]) == Encoding(y[present])
  one_mark <- present[marks_agree]
  same[one_mark] <- x[one_mark] == y[one_mark]
  two_marks <- present[!marks_agree]
  same[two_marks] <- vapply(two_marks, function(i) {
    identical(charToRaw(x[i]), charToRaw(y[i]))
  }, TRUE)
  same
}

# Which elements of two atomic vectors of one type and length the digest
# sees as different: doubles after their normalisation (any NA alike, any
# other NaN alike, -0 as 0), strings by their bytes. The answer is the
# number of such elements and the first of them.

# Numbers and bytes are compared in windows of this many elements, so that
# the comparison holds a few hundred kB at a time whatever the length: a
# compact sequence such as 1:1e9 is read a window at a time and never
# expanded.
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
  count <- 0
  first <- NA_real_
  for (start in seq(1, n, by = window_elements)) {
    span <- start:min(n, start + window_elements - 1)
    found <- differing_in_window(.subset(x, span), .subset(y, span))
    if (length(found) == 0) next
    if (is.na(first)) first <- start - 1 + found[1]
    count <- count + length(found)
  }
  list(count = count, first = first)
}

tally <- function(found, offset) {
  list(count = length(found), first = if (length(found)) offset + found[1] else NA_real_)
}

# Positions, in increasing order, where two windows of numbers, logicals or
# bytes differ for the digest.
differing_in_window <- function(x, y) {
  # Most windows of two long vectors are equal: identical() tells so
  # without allocating, and identical windows are equal for the digest.
  if (identical(x, y)) return(integer())
  # `!=` answers NA where either side is NA; those places are settled below.
  differ <- which(x != y)
  if (is.raw(x) || (!anyNA(x) && !anyNA(y))) return(unname(differ))
  missing <- which(is.na(x) | is.na(y))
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
compare_strings <- function(x, y) {
  if (identical(x, y) && hash(x) == hash(y)) return(list(count = 0, first = NA_real_))
  unequal <- x != y
  candidates <- which(unequal)
  candidates <- candidates[!same_bytes(x[candidates], y[candidates])]
  missing <- integer()
  if (anyNA(x) || anyNA(y)) {
    missing <- which(is.na(unequal))
    missing <- missing[is.na(x[missing]) != is.na(y[missing])]
  }
  rm(unequal)
  found <- unname(sort(c(candidates, missing)))
  if (length(found) == 0 && hash(x) != hash(y)) found <- which(!same_bytes(x, y))
  tally(found, 0)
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

# An independent model of the digest, slow and plain, to check streams that
# have no worked digest: 64-bit lanes as four 16-bit limbs held in doubles
# (every partial product stays far below 2^53).
hex_limbs <- function(hex) as.double(strtoi(substring(hex, c(13, 9, 5, 1), c(16, 12, 8, 4)), 16L))

lane_step <- function(h, byte, m) {
  h[1] <- bitwXor(as.integer(h[1]), byte)
  r1 <- h[1] * m[1]
  r2 <- h[1] * m[2] + h[2] * m[1]
  r3 <- h[1] * m[3] + h[2] * m[2] + h[3] * m[1]
  r4 <- h[1] * m[4] + h[2] * m[3] + h[3] * m[2] + h[4] * m[1]
  r2 <- r2 + r1 %/% 65536
  r3 <- r3 + r2 %/% 65536
  r4 <- r4 + r3 %/% 65536
  c(r1 %% 65536, r2 %% 65536, r3 %% 65536, r4 %% 65536)
}

reference_digest <- function(bytes) {
  h1 <- hex_limbs("cbf29ce484222325")
  h2 <- hex_limbs("9e3779b97f4a7c15")
  m1 <- hex_limbs("00000100000001b3")
  m2 <- hex_limbs("c2b2ae3d27d4eb4f")
  for (b in as.integer(bytes)) {
    h1 <- lane_step(h1, b, m1)
    h2 <- lane_step(h2, b, m2)
  }
  paste(sprintf("%04x", as.integer(c(rev(h1), rev(h2)))), collapse = "")
}

# Little-endian byte encodings of the stream's fixed-width fields.
u32 <- function(x) writeBin(as.integer(x), raw(), size = 4, endian = "little")
u64 <- function(x) {
  c(u32(x %% 2^32 - (x %% 2^32 >= 2^31) * 2^32), u32(x %/% 2^32))
}

# The byte stream of a value, built in R from what R reports about it: the
# type tag, the payload, then those of the six attributes that are present,
# each as its symbol and its value. Used to check digests that no table
# records, such as the frozen corpus.
hashed_attribute_names <- c("names", "class", "row.names", "levels", "dim", "dimnames")
type_tags <- c("NULL" = 0, symbol = 1, logical = 10, integer = 13, double = 14,
               character = 16, list = 19, raw = 24)

reference_stream <- function(x) {
  type <- typeof(x)
  if (!type %in% names(type_tags)) stop("no stream for type ", type)
  n <- length(x)
  payload <- switch(type,
    "NULL" = raw(),
    symbol = symbol_stream(as.character(x)),
    logical = ,
    integer = c(u64(n), writeBin(as.integer(x), raw(), size = 4, endian = "little")),
    double = c(u64(n), writeBin(normalised_doubles(as.double(x)), raw(), size = 8, endian = "little")),
    character = c(u64(n), unlist(lapply(as.character(x), string_stream))),
    list = c(u64(n), unlist(lapply(unclass(x), reference_stream))),
    raw = c(u64(n), as.raw(x))
  )
  attributes <- lapply(hashed_attribute_names, function(name) {
    value <- attr(x, name, exact = TRUE)
    if (is.null(value)) return(raw())
    c(reference_stream(as.name(name)), reference_stream(value))
  })
  c(u32(type_tags[[type]]), payload, unlist(attributes), raw())
}

symbol_stream <- function(name) {
  bytes <- charToRaw(name)
  c(u32(length(bytes)), bytes)
}

string_stream <- function(s) {
  if (is.na(s)) return(u32(1))
  bytes <- charToRaw(s)
  c(u32(0), u32(length(bytes)), bytes)
}

# Every NA as R's NA_real_, every other NaN as R's NaN, -0 as 0.
normalised_doubles <- function(v) {
  nan <- is.nan(v)
  v[is.na(v) & !nan] <- NA_real_
  v[nan] <- NaN
  v[!is.na(v) & v == 0] <- 0
  v
}

reference_hash <- function(x) reference_digest(reference_stream(x))

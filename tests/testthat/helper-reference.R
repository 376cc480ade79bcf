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

/* The serial step: the bare two-lane step over a plain raw vector, one
 * byte after the other, with nothing else in the loop. It is the
 * definition of the digest, and the speed of a plain loop over it; the
 * package's fast feed for long runs does not wait for each byte's multiply
 * and can beat it (bench/RESULTS.md). */
#include <stdint.h>
#include <stdio.h>

#include <R.h>
#include <Rinternals.h>

SEXP serial_step_digest(SEXP bytes) {
  const unsigned char* p = RAW(bytes);
  R_xlen_t n = XLENGTH(bytes);
  uint64_t h1 = 0xcbf29ce484222325ULL;
  uint64_t h2 = 0x9e3779b97f4a7c15ULL;
  for (R_xlen_t i = 0; i < n; ++i) {
    h1 = (h1 ^ p[i]) * 0x100000001b3ULL;
    h2 = (h2 ^ p[i]) * 0xc2b2ae3d27d4eb4fULL;
  }
  char text[33];
  snprintf(text, sizeof text, "%016llx%016llx", (unsigned long long)h1,
           (unsigned long long)h2);
  return Rf_mkString(text);
}

/* The fastest this digest format can go: the bare two-lane step over a
 * plain raw vector, with nothing else in the loop. Each byte waits for the
 * previous byte's multiply, so no implementation can beat it. */
#include <stdint.h>
#include <stdio.h>

#include <R.h>
#include <Rinternals.h>

SEXP limit_digest(SEXP bytes) {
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

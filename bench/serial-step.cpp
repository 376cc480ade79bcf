// The serial step: the package's own two-lane step (src/stream.h) over a
// plain raw vector, one byte after the other, with nothing else in the
// loop. It is the definition of the digest, and the speed of a plain loop
// over it; the package's fast feed for long runs does not wait for each
// byte's multiply and can beat it (bench/results/).
#define R_NO_REMAP
#include <Rinternals.h>

#include "stream.h"

extern "C" SEXP serial_step_digest(SEXP bytes) {
  hash_state state = hash_start;
  feed_bytes(state, RAW(bytes), static_cast<std::size_t>(XLENGTH(bytes)));
  char text[33];
  format_digest(state, text);
  return Rf_mkString(text);
}

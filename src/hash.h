// The two digests of R values; their byte-level steps are in stream.h.
#pragma once

#include <string>

// R's short names (length, error, ...) would clash with the C++ library,
// and cpp4r refuses R headers included without these.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#ifndef STRICT_R_HEADERS
#define STRICT_R_HEADERS
#endif
#include <Rinternals.h>

// Structural digest of an R value: a new character vector of length one.
// Raises an R error for values of a type that cannot be digested.
SEXP hash(SEXP x);

// Digest of the bytes of a raw vector alone. The caller has checked that
// `bytes` is a raw vector and keeps it protected for the call.
std::string hash_raw(SEXP bytes);

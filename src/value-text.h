// A value as R code would write it, for the errors that refuse a setting:
// `"avx2"`, `NA`, `c(TRUE, FALSE)`, `1.000000000000001`, `factor("8")`,
// `list()`. Long vectors and strings are cut short, deep lists left out,
// and a type with no short literal (a function, an environment) named.
#pragma once

#include <cstddef>

#include "hash.h"

// Writes the text into `out`, cut to `size` - 1 bytes and ended by a zero
// byte. Allocates nothing, from R or the heap, and holds nothing that
// needs unwinding, so that the caller may raise an R error right after.
void write_value_text(SEXP value, char* out, std::size_t size);

// The same for bytes that are not an R value (an environment variable's):
// in double quotes, as a string is.
void write_quoted_text(const char* bytes, char* out, std::size_t size);

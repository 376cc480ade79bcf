#include "run-settings.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "hash.h"
#include "parallel-feed.h"

namespace {

// A whole number of at least 1 in an environment variable, or 0.
unsigned environment_count(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1) return 0;
  return value > 1024 ? 1024u : static_cast<unsigned>(value);
}

bool check_limits_cores() {
  const char* text = std::getenv("_R_CHECK_LIMIT_CORES_");
  return text != nullptr && *text != '\0' && std::strcmp(text, "false") != 0 &&
         std::strcmp(text, "FALSE") != 0;
}

unsigned default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned half = cores / 2 > 0 ? cores / 2 : 1;
  return half < 8 ? half : 8;
}

unsigned option_threads() {
  SEXP value = Rf_GetOption1(Rf_install("dravelkin.threads"));
  if (value == R_NilValue) return 0;
  const bool numeric = TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP;
  const double count = numeric && XLENGTH(value) == 1 ? Rf_asReal(value) : -1;
  if (!(count >= 1) || count != static_cast<double>(static_cast<long>(count))) {
    Rf_error("`options(dravelkin.threads)` must be a whole number of at least 1.");
  }
  return count > 1024 ? 1024u : static_cast<unsigned>(count);
}

// The kernels runs use when nothing is set: the best this CPU runs, unless
// that is the portable code (CPUs other than x86-64), which is several
// times slower than the serial step on one thread and exists to check the
// method everywhere: then no kernels, and every run takes the serial step.
const block_kernels* default_kernels() {
  const block_kernels& best = best_kernels();
  return &best == &plain_kernels() ? nullptr : &best;
}

const block_kernels* option_kernels() {
  SEXP value = Rf_GetOption1(Rf_install("dravelkin.simd"));
  if (value == R_NilValue) return default_kernels();
  if (TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 && LOGICAL(value)[0] != NA_LOGICAL) {
    return LOGICAL(value)[0] ? &best_kernels() : &plain_kernels();
  }
  if (TYPEOF(value) == STRSXP && XLENGTH(value) == 1 && STRING_ELT(value, 0) != R_NaString) {
    const char* wanted = R_CHAR(STRING_ELT(value, 0));
    std::size_t count;
    const block_kernels* const* all = available_kernels(&count);
    for (std::size_t i = 0; i < count; ++i) {
      if (std::strcmp(all[i]->name, wanted) == 0) return all[i];
    }
    // A set this CPU lacks (or a name this build does not know): the best
    // that it has, which digests the same.
    return &best_kernels();
  }
  Rf_error("`options(dravelkin.simd)` must be TRUE, FALSE or the name of an instruction set.");
}

}  // namespace

run_settings read_run_settings() {
  unsigned threads = option_threads();
  if (threads == 0) threads = environment_count("DRAVELKIN_THREADS");
  if (threads == 0) threads = default_threads();
  if (check_limits_cores() && threads > 2) threads = 2;
  const unsigned limit = environment_count("OMP_THREAD_LIMIT");
  if (limit != 0 && threads > limit) threads = limit;
  return run_settings{threads, option_kernels()};
}

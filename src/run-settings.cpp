#include "run-settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "fast-feed.h"
#include "hash.h"
#include "kernel-fit.h"
#include "kernel-sets.h"
#include "usable-cpus.h"
#include "value-text.h"

namespace {

// The fast feed's drivers use at most this many threads.
constexpr unsigned feed_max_threads = 64;

// The most threads a setting is read as, before the cuts that
// read_thread_settings() makes. The option's larger whole numbers are cut
// to it; DRAVELKIN_THREADS past it is refused, since its text may name a
// number of any length, and one past 1024 is a slip rather than a count.
constexpr unsigned most_threads_read = 1024;

// Room for a refused value as R code would write it (at most five
// elements, each a name and a string of 40 bytes, every byte escaped in at
// most four), well within R's own 8192 bytes for the message.
constexpr std::size_t refused_value_bytes = 2048;

// Raises "`options(NAME)` must be WHAT, not VALUE.", with the value as R
// code would write it. Nothing here needs unwinding: the error jumps out.
[[noreturn]] void refuse_option(const char* name, const char* what, SEXP value) {
  char text[refused_value_bytes];
  write_value_text(value, text, sizeof text);
  Rf_error("`options(%s)` must be %s, not %s.", name, what, text);
}

// White space as the C locale has it, whatever the process's locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole number from 1 to most_threads_read in an environment variable,
// digits with an optional +, with or without white space around them; 0
// when the variable is unset, empty or only white space. With refuse_bad,
// anything else raises an error that names the variable and its value: a
// setting that is silently ignored looks as if it were in force. Without,
// it reads as unset, and a number past the most as the most.
unsigned environment_count(const char* name, bool refuse_bad) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  const char* begin = text;
  const char* end = text + std::strlen(text);
  while (begin < end && is_space(*begin)) ++begin;
  while (end > begin && is_space(end[-1])) --end;
  if (begin == end) return 0;
  if (*begin == '+') ++begin;
  bool digits = begin < end;
  bool past_most = false;
  unsigned value = 0;
  for (const char* c = begin; c < end && digits; ++c) {
    digits = *c >= '0' && *c <= '9';
    if (digits && !past_most) {
      value = value * 10 + static_cast<unsigned>(*c - '0');
      past_most = value > most_threads_read;
    }
  }
  if (digits && !past_most && value >= 1) return value;
  if (!refuse_bad) return digits && past_most ? most_threads_read : 0;
  char quoted[refused_value_bytes];
  write_quoted_text(text, quoted, sizeof quoted);
  Rf_error("The environment variable %s must be a whole number from 1 to %u, not %s.",
           name, most_threads_read, quoted);
}

bool check_limits_cores() {
  const char* text = std::getenv("_R_CHECK_LIMIT_CORES_");
  return text != nullptr && *text != '\0' && std::strcmp(text, "false") != 0 &&
         std::strcmp(text, "FALSE") != 0;
}

unsigned default_threads(unsigned usable) {
  const unsigned half = usable / 2 > 0 ? usable / 2 : 1;
  return half < 8 ? half : 8;
}

// The options' symbols, looked up once: a lookup by name hashes the name
// and compares it with the symbols that share its bucket, and runs from
// 1 KB read two of these options on every digest that meets one.
SEXP threads_symbol() {
  static SEXP symbol = Rf_install("dravelkin.threads");
  return symbol;
}

SEXP simd_symbol() {
  static SEXP symbol = Rf_install("dravelkin.simd");
  return symbol;
}

SEXP verbose_symbol() {
  static SEXP symbol = Rf_install("dravelkin.verbose");
  return symbol;
}

// The process that loaded the library, and the thread that R runs on.
pid_t loading_process = 0;
pthread_t r_thread;
// What options(dravelkin.threads) held when this process was forked from
// its parent; only compared with, never used as a value.
SEXP threads_option_at_fork = nullptr;

// Runs in the forking thread just before fork(). parallel's forks come
// from R's thread, which may read R's options here (a lookup that
// allocates nothing); a fork from any other thread records nothing, and
// its child then takes one thread whatever the option.
extern "C" void note_threads_option_before_fork() {
  threads_option_at_fork = nullptr;
  if (pthread_equal(pthread_self(), r_thread)) {
    threads_option_at_fork = Rf_GetOption1(threads_symbol());
  }
}

bool in_forked_child() { return loading_process != 0 && getpid() != loading_process; }

// The option's count, 0 when it is unset. A count above most_threads_read
// is that (the caller cuts it down further); the test for a whole number
// comes before any conversion, since converting Inf or 1e19 to an integer
// type is undefined. A number with a class counts something else (a
// factor's codes, a date's days), so it is refused.
unsigned option_threads(SEXP value) {
  if (value == R_NilValue) return 0;
  const bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) &&
                      XLENGTH(value) == 1 &&
                      Rf_getAttrib(value, R_ClassSymbol) == R_NilValue;
  const double count = number ? Rf_asReal(value) : -1;
  if (!std::isfinite(count) || count < 1 || count != std::floor(count)) {
    refuse_option("dravelkin.threads", "a whole number of at least 1", value);
  }
  return count > most_threads_read ? most_threads_read : static_cast<unsigned>(count);
}

unsigned requested_threads(unsigned usable) {
  SEXP option = Rf_GetOption1(threads_symbol());
  if (in_forked_child()) {
    // The value the child found at its fork is the parent's; one the child
    // set since is its own.
    const bool set_here = option != R_NilValue && option != threads_option_at_fork;
    if (!set_here) {
      (void)option_threads(option);
      (void)environment_count("DRAVELKIN_THREADS", true);
      return 1;
    }
  }
  unsigned threads = option_threads(option);
  // DRAVELKIN_THREADS is checked even when the option wins, so that a bad
  // value is found where it is set, not only where nothing else is.
  const unsigned from_environment = environment_count("DRAVELKIN_THREADS", true);
  if (threads == 0) threads = from_environment;
  if (threads == 0) threads = default_threads(usable);
  return threads;
}

// The kernels runs use when nothing is set: the best this CPU runs, unless
// that is the portable code (CPUs other than x86-64), which is several
// times slower than the serial step on one thread and exists to check the
// method everywhere: then no kernels, and every run takes the serial step.
const block_kernels* default_kernels() {
  const block_kernels& best = best_kernels();
  return &best == &plain_kernels() ? nullptr : &best;
}

// What options(dravelkin.simd) may be: TRUE, FALSE or a set's name, for
// the error message.
std::string simd_choices() {
  std::string text = "TRUE, FALSE";
  const std::size_t count = kernel_set_count();
  for (std::size_t rank = 0; rank < count; ++rank) {
    text += rank + 1 == count ? " or \"" : ", \"";
    text += kernel_set_name(rank);
    text += "\"";
  }
  return text;
}

const block_kernels* option_kernels() {
  SEXP value = Rf_GetOption1(simd_symbol());
  if (value == R_NilValue) return default_kernels();
  if (TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 && LOGICAL(value)[0] != NA_LOGICAL) {
    return LOGICAL(value)[0] ? &best_kernels() : &plain_kernels();
  }
  if (TYPEOF(value) == STRSXP && XLENGTH(value) == 1 &&
      STRING_ELT(value, 0) != R_NaString) {
    const block_kernels* kernels = kernels_named(R_CHAR(STRING_ELT(value, 0)));
    if (kernels != nullptr) return kernels;
  }
  // The error jumps out of this frame without running destructors: the
  // choices live in a static, so nothing leaks.
  static const std::string choices = simd_choices();
  refuse_option("dravelkin.simd", choices.c_str(), value);
}

bool option_verbose() {
  SEXP value = Rf_GetOption1(verbose_symbol());
  if (value == R_NilValue) return false;
  if (TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 && LOGICAL(value)[0] != NA_LOGICAL) {
    return LOGICAL(value)[0] != 0;
  }
  refuse_option("dravelkin.verbose", "TRUE or FALSE", value);
}

// DRAVELKIN_KERNEL_FIT is read once per process, as the kernels' costs are
// first found (kernel-fit.h); it is checked here before that, on R's
// thread, until it passes, so that a value the fit cannot use is an error
// and not silently the default.
void check_kernel_fit_variable() {
  static bool checked = false;
  if (checked) return;
  const char* text = std::getenv(fit_mode_variable);
  fit_mode mode;
  if (!parse_fit_mode(text, &mode)) {
    Rf_error(
        "The environment variable %s must be \"table\", \"measure\" or \"every\", not "
        "\"%s\".",
        fit_mode_variable, text);
  }
  checked = true;
}

}  // namespace

void note_library_load() {
  loading_process = getpid();
  r_thread = pthread_self();
  // What a digest would otherwise make on first use, under a lock that a
  // signal's handler digesting in turn would wait for (fast-feed.h).
  (void)threads_symbol();
  (void)simd_symbol();
  (void)verbose_symbol();
  prepare_fast_feed();
  // glibc drops the handler when the library is unloaded.
  pthread_atfork(note_threads_option_before_fork, nullptr, nullptr);
}

run_settings read_kernel_settings() {
  check_kernel_fit_variable();
  const block_kernels* kernels = option_kernels();
  return run_settings{1, kernels, option_verbose()};
}

void read_thread_settings(run_settings& settings) {
  const unsigned usable = usable_cpus();
  unsigned threads = requested_threads(usable);
  if (check_limits_cores() && threads > 2) threads = 2;
  const unsigned limit = environment_count("OMP_THREAD_LIMIT", false);
  if (limit != 0 && threads > limit) threads = limit;
  if (threads > usable) threads = usable;
  if (threads > feed_max_threads) threads = feed_max_threads;
  settings.threads = threads;
}

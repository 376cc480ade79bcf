// The frame that every registered routine runs its work in, so that no C++
// exception ever unwinds into R. Installed with the package so that test
// fixtures exercise the very same code.
#pragma once

#include <cstddef>
#include <cstring>
#include <exception>

#include <cpp4r/protect.hpp>

#include <R_ext/Error.h>

namespace dravelkin {

constexpr std::size_t bridge_message_size = 8192;
constexpr char unknown_cause[] = "C++ error (unknown cause)";

// Copies at most 8191 bytes and zero-fills the rest of them; the last byte is
// never written, so the message always ends in NUL however long the text.
inline void copy_message(char (&message)[bridge_message_size], const char* text) {
  std::strncpy(message, text, bridge_message_size - 1);
}

// Runs `work` (which returns a SEXP) and turns whatever it throws into R's
// terms. R is only entered again once the handler has finished and the
// exception object is gone: R errors and jumps are longjmps, which must never
// cross a live C++ exception.
template <typename Work>
SEXP run_bridged(Work&& work) {
  SEXP pending = R_NilValue;
  // An empty first byte means no pending text, and the last byte ends any
  // text that copy_message() writes, which zero-fills the rest itself. Zeroing
  // all 8 KB up front would cost more than digesting a small value.
  char message[bridge_message_size];
  message[0] = '\0';
  message[bridge_message_size - 1] = '\0';

  try {
    return work();
  } catch (const cpp4r::unwind_exception& e) {
    // Must come before std::exception, from which it derives: it carries an
    // R jump that was intercepted on its way through C++ and has no text.
    pending = e.token;
  } catch (const std::exception& e) {
    const char* text = e.what();
    // An empty text would leave nothing to raise, and the failure would
    // reach R as a successful NULL.
    copy_message(message, (text != nullptr && text[0] != '\0') ? text : unknown_cause);
  } catch (...) {
    copy_message(message, unknown_cause);
  }

  if (message[0] != '\0') {
    // The text is an argument, never the format: per-cent signs stay as they are.
    Rf_errorcall(R_NilValue, "%s", message);
  }
  if (pending != R_NilValue) {
    // The guard's continuation is made once per guarded function and kept
    // for the life of the process, and it holds the jump's value (a
    // handler's closure, and through its environment whatever that frame
    // holds, the digested value too) until that guard runs again. The jump
    // goes on from a copy, and the guard's own lets the value go.
    SEXP resumed = R_MakeUnwindCont();
    SETCAR(resumed, CAR(pending));
    SETCDR(resumed, CDR(pending));
    SETCAR(pending, R_NilValue);
    R_ContinueUnwind(resumed);
  }
  return R_NilValue;
}

}  // namespace dravelkin

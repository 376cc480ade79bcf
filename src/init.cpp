// R's view of the library: the registered routines and their registration.
#include <string>

#include <cpp4r/as.hpp>
#include <cpp4r/raws.hpp>
#include <dravelkin/bridge.hpp>

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "hash.h"
#include "run-settings.h"

extern "C" {

attribute_visible SEXP _dravelkin_hash(SEXP x) {
  // hash() refuses a type with an R error of its own, which leaves through
  // R's jump; nothing here needs unwinding.
  return dravelkin::run_bridged([x] { return hash(x); });
}

attribute_visible SEXP _dravelkin_hash_raw(SEXP x) {
  return dravelkin::run_bridged([x] {
    // The view refuses anything but a raw vector with cpp4r::type_error and
    // keeps the vector preserved until it goes out of scope, after the text.
    const cpp4r::r_vector<unsigned char> bytes(x);
    std::string text = hash_raw(bytes.data());
    // as_sexp() runs under cpp4r::unwind_protect, so an R error while the
    // result is made still unwinds the text and the view.
    return cpp4r::as_sexp(text.c_str());
  });
}

static const R_CallMethodDef call_routines[] = {
    {"_dravelkin_hash_raw", reinterpret_cast<DL_FUNC>(&_dravelkin_hash_raw), 1},
    {"_dravelkin_hash", reinterpret_cast<DL_FUNC>(&_dravelkin_hash), 1},
    {nullptr, nullptr, 0}};

attribute_visible void R_init_dravelkin(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  note_library_load();
}

}  // extern "C"

test_that("exactly the two routines are registered, in table order, with one argument", {
  routines <- getDLLRegisteredRoutines("dravelkin")
  calls <- routines$.Call
  expect_identical(names(calls), c("_dravelkin_hash_raw", "_dravelkin_hash"))
  expect_identical(vapply(calls, function(r) r$numParameters, 0L, USE.NAMES = FALSE), c(1L, 1L))
  expect_length(routines$.C, 0L)
  expect_length(routines$.Fortran, 0L)
  expect_length(routines$.External, 0L)
})

test_that("routines are reached only through their symbol objects with one argument", {
  ns <- asNamespace("dravelkin")
  message_of <- function(expr) conditionMessage(caught(expr))
  for (name in c("_dravelkin_hash", "_dravelkin_hash_raw")) {
    symbol <- get(name, envir = ns)
    expect_identical(message_of(.Call(name, as.raw(1))),
                     sprintf('C symbol name "%s" not in load table', name))
    expect_identical(message_of(.Call(name, as.raw(1), PACKAGE = "dravelkin")),
                     sprintf('"%s" not available for .Call() for package "dravelkin"', name))
    expect_identical(message_of(.Call(symbol)),
                     sprintf("Incorrect number of arguments (0), expecting 1 for '%s'", name))
    expect_identical(message_of(.Call(symbol, as.raw(1), as.raw(2))),
                     sprintf("Incorrect number of arguments (2), expecting 1 for '%s'", name))
    expect_match(.Call(symbol, as.raw(1)), "^[0-9a-f]{32}$")
  }
})

# Mangled names of what the C++ standard library defines: entities of
# namespace std (with its abbreviations St, Sa, Sb, Ss, Si, So, Sd) and
# __gnu_cxx, their vtables, type infos and the guards of their local
# statics. Without optimisation, compilers emit its inline functions as
# exported weak symbols in every library that uses them; they are not the
# package's.
standard_library_symbol <- "^_Z(T[VISTH]|GV|TW)?Z?N?[KVr]*(S[tabsiod]|9__gnu_cxx|10__cxxabiv1)"

test_that("of the symbols the library defines, it exports registration and the two routines", {
  library <- getLoadedDLLs()[["dravelkin"]][["path"]]
  elf <- identical(readBin(library, "raw", 4), as.raw(c(0x7f, 0x45, 0x4c, 0x46)))
  skip_if_not(elf, "the library is not an ELF file (macOS, Windows), which nm -D reads")
  skip_if(!nzchar(Sys.which("nm")), "nm is not installed")
  listed <- system2("nm", c("-D", "--defined-only", shQuote(library)), stdout = TRUE)
  exported <- vapply(strsplit(trimws(listed), " +"), function(f) f[length(f)], "")
  own <- sort(exported[!grepl(standard_library_symbol, exported)])
  expect_identical(own, sort(c("R_init_dravelkin", "_dravelkin_hash", "_dravelkin_hash_raw")))
})

test_that("the filter of standard library symbols keeps every other name", {
  standard <- c("_ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx17__normal_iteratorIPiS1_EEDpOT_",
                "_ZNKSt9exception4whatEv", "_ZTVNSt6thread6_StateE", "_ZTISt9exception", "_ZTSSt9exception",
                "_ZSt4moveIRiEONSt16remove_referenceIT_E4typeEOS2_", "_ZNSs4_Rep10_M_destroyERKSaIcE",
                "_ZN9__gnu_cxx13new_allocatorIcED2Ev", "_ZGVZNSt6locale5_ImplE")
  others <- c("R_init_dravelkin", "_dravelkin_hash", "_Z4hashP7SEXPREC", "_ZN5cpp4r6detail5storeEv",
              "_ZN9dravelkin12run_bridgedEv", "_ZTI10hash_state", "feed_bytes")
  expect_true(all(grepl(standard_library_symbol, standard)))
  expect_false(any(grepl(standard_library_symbol, others)))
})

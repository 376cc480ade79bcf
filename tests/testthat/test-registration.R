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

# An unoptimised build also defines the C++ standard library's inline
# functions (placement new, std::unique_ptr's members...) as weak symbols,
# and an optimised one a few (std::operator+ of strings); src/exports.map
# keeps them local along with the rest. tools/check-exports.sh checks an
# -O0 build the same way.
test_that("of the symbols the library defines, it exports registration and the two routines only", {
  library <- getLoadedDLLs()[["dravelkin"]][["path"]]
  elf <- identical(readBin(library, "raw", 4), as.raw(c(0x7f, 0x45, 0x4c, 0x46)))
  skip_if_not(elf, "the library is not an ELF file (macOS, Windows), which nm -D reads")
  skip_if(!nzchar(Sys.which("nm")), "nm is not installed")
  listed <- system2("nm", c("-D", "--defined-only", shQuote(library)), stdout = TRUE)
  exported <- vapply(strsplit(trimws(listed), " +"), function(f) f[length(f)], "")
  expect_identical(sort(exported), sort(c("R_init_dravelkin", "_dravelkin_hash", "_dravelkin_hash_raw")))
})

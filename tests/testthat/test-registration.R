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
  for (name in c("_dravelkin_hash", "_dravelkin_hash_raw")) {
    symbol <- get(name, envir = ns)
    expect_error(.Call(name, as.raw(1)), label = name)
    expect_error(.Call(name, as.raw(1), PACKAGE = "dravelkin"), label = name)
    expect_error(.Call(symbol), label = name)
    expect_error(.Call(symbol, as.raw(1), as.raw(2)), label = name)
    expect_match(.Call(symbol, as.raw(1)), "^[0-9a-f]{32}$")
  }
})

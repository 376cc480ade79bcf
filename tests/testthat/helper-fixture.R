# Builds tests/testthat/fixtures/fixture.cpp into a throwaway shared library,
# once per test run, against the installed bridge header.
fixture_dll <- local({
  dll <- NULL
  function() {
    testthat::skip_on_cran()
    if (is.null(dll)) dll <<- build_fixture()
    dll
  }
})

build_fixture <- function() {
  r <- file.path(R.home("bin"), "R")
  cxx <- suppressWarnings(system2(r, c("CMD", "config", "CXX"), stdout = TRUE, stderr = TRUE))
  compiler <- strsplit(trimws(cxx[1]), " +")[[1]][1]
  testthat::skip_if(is.na(compiler) || !nzchar(Sys.which(compiler)), "no C++ compiler")
  testthat::skip_if_not_installed("cpp4r")

  dir <- tempfile("dravelkin-fixture-")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE), envir = testthat::teardown_env())
  file.copy(testthat::test_path("fixtures", "fixture.cpp"), dir)
  includes <- c(system.file("include", package = "cpp4r"), system.file("include", package = "dravelkin"))
  writeLines(paste0("PKG_CPPFLAGS = ", paste0("-I'", includes, "'", collapse = " ")), file.path(dir, "Makevars"))

  so <- paste0("dravelkinfixture", .Platform$dynlib.ext)
  out <- withr::with_dir(dir, suppressWarnings(
    system2(r, c("CMD", "SHLIB", "-o", so, "fixture.cpp"), stdout = TRUE, stderr = TRUE)
  ))
  if (!is.null(attr(out, "status"))) {
    stop("Building the test fixture failed:\n", paste(out, collapse = "\n"))
  }
  dyn.load(file.path(dir, so))
}

fixture_call <- function(name, ...) {
  .Call(getNativeSymbolInfo(name, fixture_dll()), ...)
}

# An ALTREP raw vector holding `bytes`, read only through element and region
# reads; a read that covers position `fail_at` (0-based) raises an R error.
counting_raw <- function(bytes, fail_at = -1, sentinel = NULL) {
  fixture_call("fixture_counting_raw", bytes, fail_at, sentinel)
}

# The reads made by `expr`: list(elements = <count>, regions = <size of each>).
reads_during <- function(expr) {
  fixture_call("fixture_reset_reads")
  force(expr)
  fixture_call("fixture_reads")
}

# Installs what the tests need, installs dravelkin from this checkout and runs
# its test suite, closing with a line "N passed, N failed, N skipped".
# Run from the package root: Rscript tools/run-tests.R
source(file.path("tools", "install-deps.R"))
install_missing(declared_packages())

status <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load", "."))
if (status != 0) stop("R CMD INSTALL failed")

Sys.setenv(NOT_CRAN = "true")
results <- testthat::test_dir(
  file.path("tests", "testthat"),
  package = "dravelkin",
  load_package = "installed",
  reporter = "summary",
  stop_on_failure = FALSE
)

kinds <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) class(e)[1], "")
}))
passed <- sum(kinds == "expectation_success")
failed <- sum(kinds %in% c("expectation_failure", "expectation_error"))
skipped <- sum(kinds == "expectation_skip")
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(save = "no", status = if (failed > 0) 1 else 0)

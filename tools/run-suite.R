# Runs the test suite against the installed dravelkin and closes with a line
# "N passed, N failed, N skipped"; exits non-zero when anything failed.
# tools/run-tests.R installs first; tools/memcheck.sh runs this under checkers.
#   Rscript tools/run-suite.R [FILTER]
# FILTER, a regular expression, keeps the test files whose names (without
# "test-" and ".R") match it, as testthat's own filter does.
Sys.setenv(NOT_CRAN = "true")
filter <- commandArgs(trailingOnly = TRUE)[1]
results <- testthat::test_dir(
  file.path("tests", "testthat"),
  filter = if (is.na(filter)) NULL else filter,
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

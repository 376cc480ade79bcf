test_that("a signal during a threaded digest leaves later digests right and nothing hung", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_on_os("windows")
  # Valgrind makes each digest minutes long; the sanitizers run it, and
  # report what they see in the children.
  testthat::skip_if(Sys.getenv("DRAVELKIN_MEMCHECK") == "valgrind", "hundreds of megabytes under valgrind")
  wrong <- run_signal_trials(trials = 12, quitting_trials = 3)
  expect_identical(wrong, data.frame(value = character(), signal = character(), what = character()))
})

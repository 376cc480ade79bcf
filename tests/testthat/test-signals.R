test_that("a signal during a threaded digest leaves later digests right and nothing hung", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_on_os("windows")
  # Valgrind makes each digest minutes long; the sanitizers run it, and
  # report what they see in the children.
  skip_under_valgrind("hundreds of megabytes")
  wrong <- run_signal_trials(trials = 12, quitting_trials = 3)
  expect_identical(wrong, data.frame(value = character(), signal = character(), what = character()))
})

test_that("exceptions reach R as errors without a call, their text intact", {
  long <- strrep("0123456789", 1000)
  cases <- list(
    list(text = "plain failure", message = "plain failure"),
    list(text = "100% sure: %s %d %n %%", message = "100% sure: %s %d %n %%"),
    # R itself keeps at most 8190 bytes of any error message.
    list(text = long, message = substr(long, 1, 8190)),
    list(text = "", message = "C++ error (unknown cause)")
  )
  for (case in cases) {
    err <- caught(fixture_call("fixture_throw", case$text))
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), case$message)
    expect_null(conditionCall(err))
  }

  err <- caught(fixture_call("fixture_throw_unknown"))
  expect_identical(conditionMessage(err), "C++ error (unknown cause)")
  expect_null(conditionCall(err))
})

test_that("the bridge keeps at most 8191 bytes of a text and always ends it", {
  lengths <- c(0, 1, 8190, 8191, 8192, 10000)
  copied <- vapply(lengths, function(n) fixture_call("fixture_copied_length", strrep("y", n)), 0L)
  expect_identical(copied, as.integer(pmin(lengths, 8191)))
})

test_that("R conditions and restarts pass through the bridge as R began them", {
  cond <- structure(
    class = c("dravelkin_probe", "error", "condition"),
    list(message = "probe failed", call = NULL)
  )
  seen <- NULL
  err <- caught(withCallingHandlers(
    fixture_call("fixture_unwind", function() stop(cond)),
    dravelkin_probe = function(e) seen <<- e
  ))
  expect_identical(seen, cond)
  expect_identical(err, cond)

  got <- withRestarts(
    fixture_call("fixture_unwind", function() invokeRestart("dravelkin_restart", 42)),
    dravelkin_restart = function(value) value
  )
  expect_identical(got, 42)

  expect_identical(fixture_call("fixture_unwind", function() "fine"), "fine")
})

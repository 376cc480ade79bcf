positions <- function(n) as.raw((seq_len(n) - 1) %% 256)

test_that("ALTREP raw vectors are read by element up to 256 bytes and in regions above", {
  cases <- list(
    list(n = 0, elements = 0L, regions = integer()),
    list(n = 1, elements = 1L, regions = integer()),
    list(n = 256, elements = 256L, regions = integer()),
    list(n = 257, elements = 0L, regions = c(64L, 64L, 64L, 64L, 1L)),
    list(n = 300, elements = 0L, regions = c(64L, 64L, 64L, 64L, 44L)),
    list(n = 640, elements = 0L, regions = rep(64L, 10))
  )
  for (case in cases) {
    bytes <- positions(case$n)
    altrep <- counting_raw(bytes)
    digest <- NULL
    reads <- reads_during(digest <- hash_raw(altrep))
    expect_identical(digest, hash_raw(bytes), label = paste("n =", case$n))
    expect_identical(reads$elements, case$elements, label = paste("n =", case$n))
    expect_identical(reads$regions, case$regions, label = paste("n =", case$n))
  }
  expect_identical(hash_raw(counting_raw(positions(300))), "4c68c7903ce3229922e4cf79d1860891")
})

test_that("a failing ALTREP read reaches R as its own error and leaks nothing", {
  for (case in list(c(n = 100, fail_at = 10), c(n = 300, fail_at = 200))) {
    finalized <- FALSE
    message <- local({
      sentinel <- new.env()
      reg.finalizer(sentinel, function(e) finalized <<- TRUE)
      altrep <- counting_raw(positions(case[["n"]]), case[["fail_at"]], sentinel)
      tryCatch(hash_raw(altrep), error = conditionMessage)
    })
    expect_identical(message, sprintf("fixture read failed at %d", case[["fail_at"]]))
    gc()
    expect_true(finalized, label = paste("vector of", case[["n"]], "collected"))
    expect_identical(hash_raw(as.raw(0xff)), "af64724c8602eb6ef4386a90c06f5a36")
  }
})

materialised <- function(x) {
  x[1] <- x[1]
  x
}

test_that("compact sequences digest as their materialised copies, without being expanded", {
  sequences <- list(1:1e7, seq_len(5), 10:1, -3:3, (2^31):(2^31 + 1e6), 1:0)
  for (x in sequences) {
    copy <- materialised(x)
    label <- paste(class(x), length(x))
    expect_identical(hash(x), hash(copy), label = label)
    expect_identical(hash(list(a = x, b = list(x))), hash(list(a = copy, b = list(copy))), label = label)
    expect_false(fixture_call("fixture_in_memory", x), label = label)
  }
  expect_identical(hash(1:3), "490661974314b55bcc64a2c4f170f85b")
  expect_identical(hash(data.frame(x = 1:2)), "ded8b883bbfa0cc9177e7bfc4afa5579")
})

test_that("ALTREP raw vectors go through hash() without their data pointer", {
  for (n in c(0, 3, 300, 2000)) {
    bytes <- as.raw((seq_len(n) - 1) %% 256)
    altrep <- counting_raw(bytes)
    expect_identical(hash(altrep), hash(bytes), label = paste("n =", n))
    expect_identical(hash(list(altrep)), hash(list(bytes)), label = paste("n =", n))
  }
  expect_identical(hash(counting_raw(as.raw(1:3))), "9597bb196365b3ca1dccf66b47acc952")
})

test_that("a failing ALTREP read leaves hash() as an ordinary R error", {
  err <- caught(hash(list(1L, counting_raw(as.raw(1:100), fail_at = 99))))
  expect_identical(conditionMessage(err), "fixture read failed at 99")
  expect_identical(hash(1L), "ca6338a99ed72948f30f3069300c4598")
})

test_that("digesting a long compact sequence allocates one region buffer, never the vector", {
  skip_on_cran()
  skip_if_not_installed("bench")
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  x <- 1:1e8
  measured <- bench::mark(hash(x), iterations = 1, check = FALSE)
  # Its 400 MB are read into one R vector of 8 MB, region after region.
  expect_lt(as.numeric(measured$mem_alloc), 9 * 2^20)
  expect_false(fixture_call("fixture_in_memory", x))
})

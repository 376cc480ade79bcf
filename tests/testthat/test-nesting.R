nested <- function(depth) {
  x <- NULL
  for (i in seq_len(depth)) x <- list(x)
  x
}

test_that("nested lists digest as their whole stream", {
  depth <- 500
  stream <- c(rep(c(u32(19), u64(1)), depth), u32(0))
  expect_identical(hash(nested(depth)), reference_digest(stream))
})

test_that("nesting too deep for the C stack is R's stack error, and R carries on", {
  skip_on_cran()
  skip_if_not_installed("callr")
  out <- callr::r(function(depth) {
    x <- NULL
    for (i in seq_len(depth)) x <- list(x)
    shallow <- x
    for (i in seq_len(99 * depth)) x <- list(x)
    list(
      shallow = dravelkin::hash(shallow),
      deep = tryCatch(dravelkin::hash(x), error = conditionMessage),
      after = dravelkin::hash(1L)
    )
  }, args = list(depth = 1e4))
  expect_match(out$shallow, "^[0-9a-f]{32}$")
  expect_match(out$deep, "C stack usage")
  expect_identical(out$after, "ca6338a99ed72948f30f3069300c4598")
})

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

# Depth 10^4 must digest; deeper nesting either digests correctly or raises
# R's C stack error, and the process goes on. A crash kills only the child
# and fails the test.
test_that("deep nesting through lists and attributes never crashes", {
  skip_on_cran()
  skip_if_not_installed("callr")
  level_prefix <- c(u32(13), u64(1), u32(1), u32(1), u32(6), charToRaw("levels"), u32(19), u64(1))
  shapes <- list(
    list = list(prefix = c(u32(19), u64(1)), innermost = u32(0)),
    levels = list(prefix = level_prefix, innermost = c(u32(13), u64(1), u32(1)))
  )
  for (shape in names(shapes)) {
    for (depth in c(1e4, 1e5, 1e6)) {
      label <- paste(shape, depth)
      out <- callr::r(function(shape, depth) {
        x <- if (shape == "list") NULL else 1L
        for (i in seq_len(depth)) {
          if (shape == "list") {
            x <- list(x)
          } else {
            y <- 1L
            attr(y, "levels") <- list(x)
            x <- y
          }
        }
        result <- tryCatch(dravelkin::hash(x), error = conditionMessage)
        list(result = result, after = dravelkin::hash(1L))
      }, args = list(shape = shape, depth = depth))
      if (depth > 1e4 && grepl("C stack usage", out$result)) {
        succeed(label)
      } else {
        stream <- c(rep(shapes[[shape]]$prefix, depth), shapes[[shape]]$innermost)
        expect_identical(out$result, hash_raw(stream), label = label)
      }
      expect_identical(out$after, "ca6338a99ed72948f30f3069300c4598", label = label)
    }
  }
  # The deepest list must reach the stack check: otherwise the test proves nothing.
  deepest <- callr::r(function() {
    x <- NULL
    for (i in seq_len(1e6)) x <- list(x)
    tryCatch(dravelkin::hash(x), error = conditionMessage)
  })
  expect_match(deepest, "C stack usage")
})

# Shows that digests do not change when every allocation collects garbage,
# across the allocations that R and the fixture make during a walk. It cannot
# show that the walk protects what it must: nothing allocates while the walk
# holds the one value that it protects (compact row names, read in regions).
test_that("digests are the same when every allocation runs the garbage collector", {
  skip_on_cran()
  values <- list(
    data.frame(x = 1:3, y = c("a", "b", "c")),
    as.character(1:20),
    factor(c("b", "a", "c")),
    list(a = structure(1:2, class = "k", names = c("p", "q")), b = list(matrix(1:4, 2), "z")),
    counting_raw(as.raw((0:299) %% 256))
  )
  normal <- vapply(values, hash, "")
  normal_raw <- hash_raw(values[[5]])
  gctorture(TRUE)
  tortured <- vapply(values, hash, "")
  tortured_raw <- hash_raw(values[[5]])
  gctorture(FALSE)
  expect_identical(tortured, normal)
  expect_identical(tortured_raw, normal_raw)
})

test_that("memoise evaluates once per distinct value, whatever its storage", {
  skip_if_not_installed("memoise")
  calls <- 0
  total <- memoise::memoise(function(x) {
    calls <<- calls + 1
    sum(x)
  }, hash = dravelkin::hash)
  expect_identical(total(1:10), 55L)
  expect_identical(total(c(1:10)), 55L)
  expect_identical(total(seq_len(10)), 55L)
  expect_identical(calls, 1)
  expect_identical(total(1:11), 66L)
  expect_identical(calls, 2)
})

test_that("memoise refuses function arguments with the package's error, unless omitted", {
  skip_if_not_installed("memoise")
  apply_to_one <- memoise::memoise(function(fn) fn(1), hash = dravelkin::hash)
  err <- caught(apply_to_one(sqrt))
  expect_s3_class(err, "dravelkin_refused")
  expect_identical(strsplit(conditionMessage(err), "\n")[[1]][1], refusal("builtin"))
  # The call is hash()'s own, not memoise's internals, and the path names
  # the argument.
  expect_identical(conditionCall(err), quote(hash(x)))
  expect_identical(err$path, "x$fn")

  apply_fn <- memoise::memoise(function(x, fn) fn(x), hash = dravelkin::hash, omit_args = "fn")
  expect_identical(apply_fn(4, sqrt), 2)
})

test_that("cachem caches accept digests as keys and give the values back", {
  skip_if_not_installed("cachem")
  values <- list(mtcars, iris, list(a = 1L, b = list("b")), letters)
  caches <- list(memory = cachem::cache_mem(), disk = cachem::cache_disk(withr::local_tempdir()))
  for (name in names(caches)) {
    cache <- caches[[name]]
    for (value in values) cache$set(hash(value), value)
    for (value in values) expect_identical(cache$get(hash(value)), value, label = name)
    expect_true(cachem::is.key_missing(cache$get(hash("absent"))), label = name)
  }
})

test_that("a refusal's path counts memoise's digest of its function first", {
  skip_if_not_installed("memoise")
  # memoise digests list(<its digest of the function>, <arguments>...): an
  # argument with a name is selected by it, one passed through `...` by
  # its position in that list.
  seen <- NULL
  keep <- function(key) {
    seen <<- key
    dravelkin::hash(key)
  }
  memoise::memoise(function(a, b) 1, hash = keep)(1, 2)
  expect_identical(names(seen), c("", "a", "b"))
  expect_type(seen[[1]], "character")
  named <- memoise::memoise(function(a, b) 1, hash = dravelkin::hash)
  expect_identical(caught(named(1, sum))$path, "x$b")
  dots <- memoise::memoise(function(...) 1, hash = dravelkin::hash)
  expect_identical(caught(dots(1, sum))$path, "x[[3]]")
})

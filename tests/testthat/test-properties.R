seeds <- 1:300

test_that("generated values keep their digest across storage, attribute order and ignored attributes", {
  for (seed in seeds) {
    stored <- make_value(seed)
    plain <- make_value(seed, plain = TRUE)
    expect_identical(hash(stored), hash(plain), label = paste("seed", seed))
  }
})

test_that("every digest is 32 lowercase hex digits and survives serialization", {
  values <- lapply(seeds, make_value)
  digests <- vapply(values, hash, "")
  expect_true(all(grepl("^[0-9a-f]{32}$", digests)))
  round_trip <- lapply(values, function(v) unserialize(serialize(v, NULL)))
  expect_identical(vapply(round_trip, hash, ""), digests)
  file <- withr::local_tempfile(fileext = ".rds")
  saveRDS(values, file)
  expect_identical(vapply(readRDS(file), hash, ""), digests)
})

test_that("fresh processes, the C locale and forked workers give the same digests", {
  skip_on_cran()
  skip_if_not_installed("callr")
  digests <- vapply(seeds, function(s) hash(make_value(s)), "")
  in_child <- function(values) vapply(values, dravelkin::hash, "")
  values <- lapply(seeds, make_value)
  expect_identical(callr::r(in_child, list(values)), digests)
  expect_identical(callr::r(in_child, list(values), env = c(callr::rcmd_safe_env(), LANG = "C", LC_ALL = "C")), digests)
  skip_on_os("windows")
  forked <- parallel::mclapply(values, hash, mc.cores = 2)
  expect_identical(unlist(forked), digests)
})

test_that("the ALTREP raw fixture digests as plain raw vectors of any length", {
  withr::local_seed(7)
  for (n in c(0, 1, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1000, 4097)) {
    bytes <- as.raw(sample(0:255, n, replace = TRUE))
    altrep <- counting_raw(bytes)
    expect_identical(hash_raw(altrep), hash_raw(bytes), label = paste("n =", n))
    expect_identical(hash(altrep), hash(bytes), label = paste("n =", n))
  }
})

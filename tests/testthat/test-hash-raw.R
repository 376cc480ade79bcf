test_that("byte runs give their recorded digests", {
  cases <- list(
    list(raw(), "cbf29ce4842223259e3779b97f4a7c15"),
    list(as.raw(0x00), "af63bd4c8601b7dff58d71ae9c47917b"),
    list(as.raw(0xff), "af64724c8602eb6ef4386a90c06f5a36"),
    list(charToRaw("abc"), "e71fa2190541574bafd5a0b52881df7f"),
    list(as.raw(c(0x00, 0xff)), "0831c907b4ea2b607427153b89fa13bc"),
    list(as.raw(c(0xff, 0x00)), "0a99a607b6f60beaa3d1492488e468aa"),
    list(as.raw(1:3), "d0aa6218672cf5ab26718550e9ca281f"),
    list(as.raw((0:299) %% 256), "4c68c7903ce3229922e4cf79d1860891")
  )
  for (case in cases) {
    expect_identical(hash_raw(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("hash_raw() agrees with an independent model on random runs", {
  withr::local_seed(20261220)
  for (n in c(1, 7, 64, 65, 255, 300)) {
    bytes <- as.raw(sample(0:255, n, replace = TRUE))
    expect_identical(hash_raw(bytes), reference_digest(bytes))
  }
})

test_that("attributes never enter the raw digest, unlike hash()", {
  bytes <- as.raw(1:3)
  decorated <- structure(bytes, names = c("a", "b", "c"), class = "blob", dim = 3L)
  expect_identical(hash_raw(decorated), hash_raw(bytes))
  expect_false(hash_raw(bytes) == hash(bytes))
})

test_that("anything but a raw vector is refused, naming hash_raw()", {
  cases <- list(
    list("a", "character"), list(1L, "integer"), list(1, "double"), list(NULL, "NULL"),
    list(list(as.raw(1)), "list"), list(TRUE, "logical"), list(sum, "builtin"),
    list(new.env(), "environment")
  )
  for (case in cases) {
    err <- caught(hash_raw(case[[1]]))
    expect_identical(
      conditionMessage(err),
      sprintf("Invalid input type, expected 'raw' actual '%s'", case[[2]])
    )
    expect_identical(conditionCall(err), quote(hash_raw(x)))
  }
})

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

test_that("anything but a raw vector is refused, naming hash_raw() and what to digest instead", {
  to_bytes <- "hash_raw() digests the bytes of a raw vector: for the bytes of a string, hash_raw(charToRaw(x))."
  to_hash <- "hash_raw() digests the bytes of a raw vector: for any other value, hash(x)."
  # charToRaw() would read only the first of several strings and turn NA
  # into "NA": for those, the advice is hash().
  cases <- list(
    list("a", "character", to_bytes), list(c("a", "b"), "character", to_hash),
    list(NA_character_, "character", to_hash), list(1L, "integer", to_hash), list(1, "double", to_hash),
    list(NULL, "NULL", to_hash), list(list(as.raw(1)), "list", to_hash), list(TRUE, "logical", to_hash),
    list(sum, "builtin", to_hash), list(new.env(), "environment", to_hash)
  )
  for (case in cases) {
    err <- caught(hash_raw(case[[1]]))
    expect_identical(
      strsplit(conditionMessage(err), "\n")[[1]],
      c(sprintf("Invalid input type, expected 'raw' actual '%s'", case[[2]]), case[[3]])
    )
    expect_identical(conditionCall(err), quote(hash_raw(x)))
  }
  expect_identical(hash_raw(charToRaw("abc")), "e71fa2190541574bafd5a0b52881df7f")
})

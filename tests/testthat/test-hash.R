test_that("worked values give their recorded digests", {
  factor_ba <- factor(c("b", "a"))
  cases <- list(
    list(NULL, "4d25767f9dce13f586b1ef736b8f93d5"),
    list(1L, "ca6338a99ed72948f30f3069300c4598"),
    list(c(1L, 2L, 3L), "490661974314b55bcc64a2c4f170f85b"),
    list(1:3, "490661974314b55bcc64a2c4f170f85b"),
    list(TRUE, "48c421f21b39dacf7b4e879b3636579f"),
    list(1, "ee110f8214c6634345da3d23efee4747"),
    list(c(1, 2, 3), "9d3fcba7baa5b0dd77f270ebb6edc041"),
    list(0, "ec944c821382c5dae26772a2e6c2165a"),
    list(-0, "ec944c821382c5dae26772a2e6c2165a"),
    list(NA_real_, "782c0cd422b01568c4aaca0a405a5fc0"),
    list("a", "ee4bd419031d2c9cd5566edc8ff2165c"),
    list("", "c253a357a5ad7e042ee3f81a5b5453c4"),
    list(NA_character_, "22b8a4a28db86c5559bb69e6bf280985"),
    list("NA", "e43a19b33831461b5365f686bfbb2f97"),
    list(as.raw(1:3), "9597bb196365b3ca1dccf66b47acc952"),
    list(raw(), "52bc07e2a065b52d635df4112a81e14d"),
    list(list(), "9de36e8024c22856eb43c2bedfadf986"),
    list(list(NULL), "bc4315a300343967934217267077f847"),
    list(as.name("abc"), "c9771982359fa59933d14a9db4ce5595"),
    list(c(a = 1L), "59190ae395f53cd76cf4e045cf1d264b"),
    list(factor_ba, "c2b28dd565f7771856e5025572d45e34"),
    list(data.frame(x = 1:2), "ded8b883bbfa0cc9177e7bfc4afa5579"),
    list(matrix(1:4, 2), "85e1d6e930d62db393c4f68e14bc9477"),
    list(list(a = 1L, b = list("b")), "7dde3d9c54ff54da9144e0b6c67a3556")
  )
  for (case in cases) {
    expect_identical(hash(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("the result is one plain string of 32 lowercase hex digits", {
  for (x in list(NULL, mtcars, iris, letters, list(1, list(2)))) {
    digest <- hash(x)
    expect_type(digest, "character")
    expect_null(attributes(digest))
    expect_match(digest, "^[0-9a-f]{32}$")
  }
})

test_that("the byte stream is laid out as tag, length, elements, then attributes", {
  cases <- list(
    list(NULL, u32(0)),
    list(c(-1L, NA), c(u32(13), u64(2), u32(-1), u32(NA))),
    list(c(NA, FALSE), c(u32(10), u64(2), u32(NA), u32(0))),
    list(c("é", NA), c(u32(16), u64(2), u32(0), u32(2), as.raw(c(0xc3, 0xa9)), u32(1))),
    list(as.name("x"), c(u32(1), u32(1), charToRaw("x"))),
    list(
      structure(list(as.raw(255)), names = "z"),
      c(u32(19), u64(1), u32(24), u64(1), as.raw(255),
        u32(1), u32(5), charToRaw("names"), u32(16), u64(1), u32(0), u32(1), charToRaw("z"))
    )
  )
  for (case in cases) {
    expect_identical(hash(case[[1]]), reference_digest(case[[2]]), label = deparse(case[[1]]))
  }
})

test_that("values that differ only in type, NA-ness or nesting digest differently", {
  distinct <- list(NULL, list(), character(0), integer(0), logical(0), raw(0),
                   TRUE, 1L, 1, NA, NA_integer_, NA_character_, "NA", "", list(NULL),
                   list(list()), as.name("a"), "a")
  digests <- vapply(distinct, hash, "")
  expect_equal(anyDuplicated(digests), 0L)
})

test_that("doubles are normalised: both zeros alike, every NA alike, every other NaN alike", {
  bits <- function(...) readBin(as.raw(c(...)), "double", size = 8, endian = "little")
  nas <- list(NA_real_, -NA_real_, bits(0xa2, 0x07, 0, 0, 0, 0, 0xf8, 0x7f),
              bits(0xa2, 0x07, 0, 0, 0, 0, 0xf8, 0xff))
  nans <- list(NaN, -NaN, 0 / 0, bits(1, 0, 0, 0, 0, 0, 0xf8, 0x7f),
               bits(1, 0, 0, 0, 0, 0, 0xf0, 0xff))
  expect_true(all(vapply(nas, is.na, NA)) && !any(vapply(nas, is.nan, NA)))
  expect_true(all(vapply(nans, is.nan, NA)))

  expect_identical(unique(vapply(nas, hash, "")), hash(NA_real_))
  expect_length(unique(vapply(nans, hash, "")), 1L)
  expect_false(hash(NaN) == hash(NA_real_))
  expect_identical(hash(c(0, -0, 1)), hash(c(-0, 0, 1)))
  expect_identical(hash(Inf), reference_digest(c(u32(14), u64(1), writeBin(Inf, raw(), endian = "little"))))

  # The digest feeds fixed patterns for NA and NaN, never the value itself:
  # they are the bits of R's own NA_real_ and NaN.
  na_pattern <- as.raw(c(0xa2, 0x07, 0, 0, 0, 0, 0xf0, 0x7f))
  nan_pattern <- as.raw(c(0, 0, 0, 0, 0, 0, 0xf8, 0x7f))
  expect_identical(writeBin(NA_real_, raw(), endian = "little"), na_pattern)
  expect_identical(writeBin(NaN, raw(), endian = "little"), nan_pattern)
  expect_identical(hash(c(-NA_real_, -NaN)), reference_digest(c(u32(14), u64(2), na_pattern, nan_pattern)))
})

test_that("NA_integer_ and logical NA differ only by their type tag", {
  expect_identical(hash(NA_integer_), reference_digest(c(u32(13), u64(1), as.raw(c(0, 0, 0, 0x80)))))
  expect_identical(hash(NA), reference_digest(c(u32(10), u64(1), as.raw(c(0, 0, 0, 0x80)))))
})

test_that("strings are digested by their stored bytes, whatever their encoding mark", {
  utf8 <- enc2utf8("caf\u00e9")
  latin1 <- iconv(utf8, "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  expect_false(hash(utf8) == hash(latin1))

  same_bytes <- utf8
  Encoding(same_bytes) <- "latin1"
  as_bytes <- utf8
  Encoding(as_bytes) <- "bytes"
  expect_identical(hash(same_bytes), hash(utf8))
  expect_identical(hash(as_bytes), hash(utf8))
  expect_identical(hash(enc2utf8(latin1)), hash(utf8))
})

test_that("storage form and attribute order do not change a digest", {
  explicit <- data.frame(x = 1:3, y = c("a", "b", "c"))
  attr(explicit, "row.names") <- c(1L, 2L, 3L)
  character_rows <- data.frame(x = 1:3, y = c("a", "b", "c"), row.names = c("1", "2", "3"))
  compact <- data.frame(x = 1:3, y = c("a", "b", "c"))
  expect_identical(hash(compact), hash(explicit))
  expect_false(hash(compact) == hash(character_rows))

  a <- 1:4
  attr(a, "dim") <- c(2L, 2L)
  attr(a, "names") <- letters[1:4]
  attr(a, "class") <- "thing"
  b <- 1:4
  attr(b, "class") <- "thing"
  attr(b, "names") <- letters[1:4]
  attr(b, "dim") <- c(2L, 2L)
  expect_identical(hash(a), hash(b))

  expect_identical(hash(seq_len(10)), hash(c(1:5, 6:10)))
  expect_identical(hash(as.character(1:20)), hash(paste0(1:20, "")))
})

test_that("each hashed attribute is what R reads, wherever it lies in the attribute list", {
  cases <- list(
    "ignored ones first" = structure(list(1, "a"), note = "n", levels = c("x", "y"),
                                     class = "rec", names = c("p", "q")),
    "class before names" = structure(1:2, class = "thing", names = c("a", "b")),
    "factor" = factor(c("b", "a", "b")),
    "one-dimensional array" = array(1:3, dim = 3L, dimnames = list(c("a", "b", "c"))),
    "matrix with names" = structure(1:4, dim = c(2L, 2L), names = letters[1:4]),
    "matrix with dimnames" = matrix(1:4, 2, dimnames = list(c("a", "b"), NULL)),
    "data frame, compact row names" = data.frame(x = 1:3, y = c("a", "b", "c")),
    "data frame, stored row names" = structure(list(x = 1:2), class = "data.frame",
                                               row.names = c(1L, 2L)),
    "row names without a class" = structure(list(1), row.names = c(NA_integer_, -1L))
  )
  for (label in names(cases)) {
    expect_identical(hash(cases[[label]]), reference_hash(cases[[label]]), label = label)
  }
})

test_that("a one-dimensional array contributes names from its dimnames, then dimnames", {
  x <- array(1:2, dim = 2L, dimnames = list(c("p", "q")))
  expect_identical(names(x), c("p", "q"))
  names_part <- c(u32(1), u32(5), charToRaw("names"),
                  u32(16), u64(2), u32(0), u32(1), charToRaw("p"), u32(0), u32(1), charToRaw("q"))
  dim_part <- c(u32(1), u32(3), charToRaw("dim"), u32(13), u64(1), u32(2))
  dimnames_part <- c(u32(1), u32(8), charToRaw("dimnames"),
                     u32(19), u64(1), u32(16), u64(2), u32(0), u32(1), charToRaw("p"), u32(0), u32(1), charToRaw("q"))
  stream <- c(u32(13), u64(2), u32(1), u32(2), names_part, dim_part, dimnames_part)
  expect_identical(hash(x), reference_digest(stream))
})

test_that("attributes outside the six are ignored, even when they hold refused types", {
  plain <- list(a = 1:3, b = "x")
  decorated <- structure(plain, comment = "note", tsp_like = new.env(), fn = sum)
  attr(decorated$a, "srcref") <- quote(f(x))
  expect_identical(hash(decorated), hash(plain))
  expect_identical(hash(structure(1:4, tsp = c(1, 4, 1))), hash(1:4))
})

test_that("every refused type raises the same message at the top, in a list and in an attribute", {
  setClass("DravelkinProbe", representation(a = "numeric"), where = globalenv())
  withr::defer(removeClass("DravelkinProbe", where = globalenv()))
  refused <- list(
    closure = function() 1,
    builtin = sum,
    special = quote,
    environment = new.env(),
    language = quote(a + b),
    language = y ~ x,
    pairlist = pairlist(1),
    pairlist = formals(function(a) 1),
    expression = expression(1),
    complex = 1i,
    externalptr = new("externalptr"),
    S4 = new("DravelkinProbe", a = 1),
    bytecode = compiler::compile(quote(1)),
    "..." = (function(...) get("..."))(1)
  )
  for (i in seq_along(refused)) {
    type <- names(refused)[i]
    value <- refused[[i]]
    in_levels <- 1:2
    attr(in_levels, "levels") <- list("ok", value)
    places <- list(top = value, list = list(1L, list(2L, value)), attribute = in_levels)
    paths <- c(top = "x", list = "x[[2]][[2]]", attribute = "attr(x, \"levels\")[[2]]")
    for (place in names(places)) {
      label <- paste(type, place)
      err <- caught(hash(places[[place]]))
      expect_s3_class(err, "dravelkin_refused")
      expect_identical(strsplit(conditionMessage(err), "\n")[[1]][1], refusal(type), label = label)
      expect_identical(err$type, type, label = label)
      expect_identical(err$path, paths[[place]], label = label)
      expect_identical(conditionCall(err), quote(hash(x)), label = label)
    }
  }
})

test_that("a refusal names the first refused part in the digest's order and what to key instead", {
  fit <- lm(mpg ~ wt, mtcars)
  generalised <- glm(am ~ wt, binomial, mtcars)
  cases <- list(
    "lm fit: the call comes before the terms" = list(fit, "x$call", "language", "model fit of class \"lm\""),
    "glm fit: the family's functions come first" = list(generalised, "x$family$linkfun", "closure",
                                                        "model fit of class \"glm\""),
    "a fit is keyed by its data and call" = list(list(fit), "x[[1]]$call", "language",
                                                 "by the data and the call that made it"),
    "formula among named arguments" = list(list(f = y ~ x, d = 1), "x$f", "language", "key_with_code(x)"),
    "an element before the list's attribute" = list(structure(list(1, quote(a + b)), levels = list(sum)), "x[[2]]",
                                                   "language", "a call"),
    "the element's attribute before the next element" = list(list(structure(1L, levels = list(mean)), sum),
                                                              "attr(x[[1]], \"levels\")[[1]]", "closure",
                                                              "the values that it captured"),
    "an environment" = list(list(a = 1, env = new.env()), "x$env", "environment", "mget("),
    "an R6-like object" = list(list(structure(new.env(), class = c("Counter", "R6"))), "x[[1]]", "environment",
                               "by its fields"),
    # A call inside a classed list makes no model fit: hclust() and
    # density() results, a user's own class.
    "an hclust-like result" = list(structure(list(merge = matrix(-1:-2, 1), call = quote(hclust(d))), class = "hclust"),
                                   "x$call", "language", "inside a list of class \"hclust\""),
    "a user's class with a call" = list(list(structure(list(value = 1, call = quote(f(1))), class = "my_result")),
                                        "x[[1]]$call", "language", "inside a list of class \"my_result\""),
    "a complex vector" = list(list(z = 1i), "x$z", "complex", "list(Re(x$z), Im(x$z))"),
    "an expression vector" = list(list(e = expression(a + 1)), "x$e", "expression", "key_with_code(x)"),
    "a pairlist from formals()" = list(list(formals(function(a, b = 2) a)), "x[[1]]", "pairlist", "key_with_code(x)"),
    "an external pointer" = list(list(p = new("externalptr")), "x$p", "externalptr", "the values that it was made from")
  )
  for (name in names(cases)) {
    err <- caught(hash(cases[[name]][[1]]))
    # Coefficients alone are no key: fits with the same ones predict differently.
    expect_no_match(conditionMessage(err), "coef(", fixed = TRUE, label = name)
    expect_identical(length(strsplit(conditionMessage(err), "\n")[[1]]), 3L, label = name)
  }
  expect_no_match(conditionMessage(caught(hash(cases[["an hclust-like result"]][[1]]))), "model fit")
  for (name in names(cases)) {
    case <- cases[[name]]
    err <- caught(hash(case[[1]]))
    expect_identical(c(err$path, err$type), c(case[[2]], case[[3]]), label = name)
    expect_match(conditionMessage(err), paste0("The first refused part is `", case[[2]], "`"), fixed = TRUE, label = name)
    expect_match(conditionMessage(err), case[[4]], fixed = TRUE, label = name)
    # The path selects the refused part.
    expect_identical(typeof(eval(str2lang(case[[2]]), list(x = case[[1]]))), case[[3]], label = name)
  }
  # Other failures keep their own condition.
  expect_false(inherits(caught(hash(list(counting_raw(as.raw(1:10), fail_at = 3)))), "dravelkin_refused"))
})

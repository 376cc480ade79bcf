# Evaluates a reported path with `x` bound to a value, as a user would.
at_path <- function(value, path) eval(str2lang(path), list(x = value), baseenv())

# Every reported row must point at parts that really differ for the digest.
expect_rows_point_at_differences <- function(diff, x, y, label) {
  for (i in seq_len(nrow(diff))) {
    part_x <- at_path(x, diff$path[i])
    part_y <- at_path(y, diff$path[i])
    if (diff$what[i] == "attribute") {
      expect_true(xor(is.null(part_x), is.null(part_y)), label = paste(label, diff$path[i]))
    } else {
      expect_false(hash(part_x) == hash(part_y), label = paste(label, diff$path[i]))
    }
  }
}

latin1_cafe <- iconv("caf\u00e9", "UTF-8", "latin1")

test_that("differences are reported where the digest's walk meets them", {
  nested_old <- list(a = 1, b = list(c = "x", d = 1:10))
  nested_new <- nested_old
  nested_new$b$d[7] <- 70L
  named_dims <- matrix(1:4, 2, dimnames = list(c(a = "r1", b = "r2"), NULL))
  renamed_dims <- named_dims
  dimnames(renamed_dims) <- list(c(a = "r1", z = "r2"), NULL)
  cases <- list(
    "integer against double column" = list(
      data.frame(n = 1:3), data.frame(n = c(1, 2, 3)),
      data.frame(path = "x[[1]]", what = "type", x = "integer", y = "double")),
    "element deep in a nested list" = list(
      nested_old, nested_new,
      data.frame(path = "x[[2]][[2]][7]", what = "element", x = "7", y = "70")),
    "a string in another encoding" = list(
      "caf\u00e9", latin1_cafe,
      data.frame(path = "x[1]", what = "element", x = "\"caf\u00e9\" (UTF-8)", y = "\"caf\u00e9\" (latin1)")),
    "NA against \"NA\"" = list(
      c("a", NA), c("a", "NA"),
      data.frame(path = "x[2]", what = "element", x = "NA", y = "\"NA\"")),
    "factor levels reordered" = list(
      factor(c("a", "b")), factor(c("a", "b"), levels = c("b", "a")),
      data.frame(path = c("x[1]", "x[2]", "attr(x, \"levels\")[1]", "attr(x, \"levels\")[2]"),
                 what = "element", x = c("1", "2", "\"a\"", "\"b\""), y = c("2", "1", "\"b\"", "\"a\""))),
    "a class added" = list(
      list(1), structure(list(1), class = "foo"),
      data.frame(path = "attr(x, \"class\")", what = "attribute", x = "absent", y = "\"foo\"")),
    "elements before attributes" = list(
      list(1, 2), structure(list(1, 3), class = "k"),
      data.frame(path = c("x[[2]][1]", "attr(x, \"class\")"), what = c("element", "attribute"),
                 x = c("2", "absent"), y = c("3", "\"k\""))),
    "a dim changed" = list(
      matrix(1:6, 2), matrix(1:6, 3),
      data.frame(path = c("attr(x, \"dim\")[1]", "attr(x, \"dim\")[2]"), what = "element",
                 x = c("2", "3"), y = c("3", "2"))),
    "a symbol renamed" = list(
      list(quote(a)), list(quote(b)),
      data.frame(path = "x[[1]]", what = "element", x = "a", y = "b")),
    "lengths differ, attributes still compared" = list(
      c(a = 1, b = 2), c(a = 1, b = 2, c = 3),
      data.frame(path = c("x", "attr(x, \"names\")"), what = "length", x = "2", y = "3")),
    "names of a dimnames element" = list(
      named_dims, renamed_dims,
      data.frame(path = "attr(attr(x, \"dimnames\")[[1]], \"names\")[2]", what = "element",
                 x = "\"b\"", y = "\"z\"")),
    "row names that became character" = list(
      data.frame(x = 1:2), data.frame(x = 1:2, row.names = c("1", "2")),
      data.frame(path = "attr(x, \"row.names\")", what = "type", x = "integer", y = "character")),
    "doubles that print alike at 15 digits" = list(
      1, 1 + 2^-52,
      data.frame(path = "x[1]", what = "element", x = "1", y = "1.0000000000000002")),
    "NA against NaN" = list(
      c(1, NA), c(1, NaN),
      data.frame(path = "x[2]", what = "element", x = "NA", y = "NaN"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- hash_diff(case[[1]], case[[2]])
    expect_s3_class(diff, c("dravelkin_diff", "data.frame"))
    expect_identical(as.data.frame(unclass(diff), stringsAsFactors = FALSE), case[[3]], label = name)
    expect_false(attr(diff, "truncated"), label = name)
    expect_rows_point_at_differences(diff, case[[1]], case[[2]], name)
  }
})

test_that("max_diffs cuts the result in walk order and says so", {
  diff <- hash_diff(structure(1:20, class = "a"), structure(21:40, class = "b"), max_diffs = 3)
  expect_identical(diff$path, c("x[1]", "x[2]", "x[3]"))
  expect_true(attr(diff, "truncated"))
  expect_match(capture.output(print(diff)), "Showing the first 3 differences", all = FALSE)
  expect_identical(nrow(hash_diff(1:20, 21:40, max_diffs = 20)), 20L)
  expect_false(attr(hash_diff(1:20, 21:40, max_diffs = 20), "truncated"))
})

test_that("what the digest does not see gives no row, and zero rows means equal digests", {
  reordered <- structure(1:2, class = "k", names = c("a", "b"))
  attributes(reordered) <- rev(attributes(reordered))
  explicit_rows <- data.frame(x = 1:3)
  attr(explicit_rows, "row.names") <- 1:3
  same_bytes_other_mark <- latin1_cafe
  Encoding(same_bytes_other_mark) <- "UTF-8"
  cases <- list(
    "storage form" = list(1:3, c(1L, 2L, 3L)),
    "compact and explicit row names" = list(data.frame(x = 1:3), explicit_rows),
    "attribute order" = list(structure(1:2, names = c("a", "b"), class = "k"), reordered),
    "an ignored attribute" = list(structure(1:3, comment = "one"), structure(1:3, comment = "two")),
    "-0 against 0" = list(c(0, 1), c(-0, 1)),
    "NA and NaN payloads" = list(c(NA, NaN), c(-NA_real_, -NaN)),
    "the same bytes with another encoding mark" = list(latin1_cafe, same_bytes_other_mark),
    "deferred strings" = list(as.character(1:5), c("1", "2", "3", "4", "5"))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    y <- cases[[name]][[2]]
    expect_identical(hash(x), hash(y), label = name)
    diff <- hash_diff(x, y)
    expect_identical(nrow(diff), 0L, label = name)
    expect_identical(capture.output(print(diff)), paste("No difference: both digest to", hash(x)), label = name)
  }
})

test_that("ignored = TRUE also reports the attributes the digest leaves out", {
  instant <- as.POSIXct("2024-01-02 03:04:05", tz = "UTC")
  elsewhere <- instant
  attr(elsewhere, "tzone") <- "America/New_York"
  cases <- list(
    "difftime units" = list(as.difftime(1, units = "hours"), as.difftime(1, units = "days"),
                            data.frame(path = "attr(x, \"units\")", what = "ignored attribute",
                                       x = "\"hours\"", y = "\"days\"")),
    "one instant in two time zones" = list(instant, elsewhere,
                                           data.frame(path = "attr(x, \"tzone\")", what = "ignored attribute",
                                                      x = "\"UTC\"", y = "\"America/New_York\"")),
    "a function in an ignored attribute" = list(list(structure(1, fn = sum)), list(structure(1, fn = mean)),
                                                data.frame(path = "attr(x[[1]], \"fn\")", what = "ignored attribute",
                                                           x = "<builtin>", y = "<closure>"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(nrow(hash_diff(case[[1]], case[[2]])), 0L, label = name)
    diff <- hash_diff(case[[1]], case[[2]], ignored = TRUE)
    expect_identical(as.data.frame(unclass(diff), stringsAsFactors = FALSE), case[[3]], label = name)
  }
  # Ignored rows stand after the hashed attributes of the value that holds them.
  diff <- hash_diff(structure(1:2, unit = "m", class = "a"), structure(1:3, unit = "km", class = "b"), ignored = TRUE)
  expect_identical(diff$path, c("x", "attr(x, \"class\")[1]", "attr(x, \"unit\")"))
  expect_identical(capture.output(print(diff))[3], "attr(x, \"unit\"): \"m\" vs \"km\" (not digested)")
})

test_that("printing shows one line a difference", {
  diff <- hash_diff(list(1, structure(2L, class = "foo")), list(1, 2))
  expect_identical(capture.output(print(diff)), c(
    "x[[2]]: type integer vs double"
  ))
  diff <- hash_diff(list(1, structure(2, class = "foo")), list(1, 2))
  expect_identical(capture.output(print(diff)), "attr(x[[2]], \"class\"): \"foo\" vs absent")
  diff <- hash_diff(1:3, 1:4)
  expect_identical(capture.output(print(diff)), "x: length 3 vs 4")
})

test_that("refused types and bad arguments give errors", {
  expect_identical(conditionMessage(caught(hash_diff(list(1, sum), list(1, 2)))), refusal("builtin"))
  expect_identical(conditionMessage(caught(hash_diff(list(1, 2), list("a", list(new.env()))))), refusal("environment"))
  for (bad in list(0, -1, 1.5, NA, "3", c(1, 2))) {
    expect_identical(conditionMessage(caught(hash_diff(1, 2, max_diffs = bad))),
                     "`max_diffs` must be a single whole number of at least 1.")
  }
  for (bad in list(NA, "yes", c(TRUE, FALSE))) {
    expect_identical(conditionMessage(caught(hash_diff(1, 2, ignored = bad))), "`ignored` must be TRUE or FALSE.")
  }
})

test_that("nesting as deep as hash() reaches is diagnosed", {
  nested <- function(depth, inner) Reduce(function(x, i) list(x), seq_len(depth), inner)
  diff <- hash_diff(nested(1e4, 1L), nested(1e4, 2L))
  expect_identical(diff$path, paste0("x", strrep("[[1]]", 1e4), "[1]"))
})

# The places of a value where one atomic element can be changed: positions in
# unclassed atomic vectors, reached through unclassed lists.
element_places <- function(value, path = "x") {
  if (is.list(value) && is.null(attr(value, "class"))) {
    unlist(lapply(seq_along(value), function(i) element_places(value[[i]], sprintf("%s[[%d]]", path, i))))
  } else if (is.atomic(value) && !is.null(value) && is.null(attr(value, "class"))) {
    sprintf("%s[%d]", path, seq_along(value))
  }
}

# A different element of the same type, also for the digest (1e300 + 1 is
# still 1e300).
changed_element <- function(old) {
  if (is.na(old)) return(if (is.character(old)) "z" else vector(typeof(old), 1))
  switch(typeof(old),
    logical = !old,
    integer = if (old == .Machine$integer.max) old - 1L else old + 1L,
    double = if (is.finite(old) && old != 0) -2 * old else 1,
    character = paste0(old, "z"),
    raw = xor(old, as.raw(1))
  )
}

test_that("one change at a random place is reported at exactly that place", {
  withr::local_seed(42)
  tried <- 0
  for (seed in 1:300) {
    value <- make_value(seed)
    places <- element_places(value)
    if (length(places) == 0) next
    place <- sample(places, 1)
    env <- list2env(list(x = value, new = changed_element(at_path(value, place))))
    eval(str2lang(paste(place, "<- new")), env)
    diff <- hash_diff(value, env$x)
    expect_identical(diff$path, place, label = paste("seed", seed))
    expect_identical(diff$what, "element", label = paste("seed", seed))
    tried <- tried + 1
  }
  expect_gt(tried, 100)
})

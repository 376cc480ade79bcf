# Evaluates a reported path with `x` bound to a value, as a user would: in
# the global environment, where methods dispatch.
at_path <- function(value, path) eval(str2lang(path), list(x = value), globalenv())

# Every reported row must point at parts that really differ for the digest.
expect_rows_point_at_differences <- function(diff, x, y, label) {
  for (i in seq_len(nrow(diff))) {
    what <- diff$what[i]
    paths <- c(diff$path[i], if (what == "elements") diff$first[i])
    for (path in paths) {
      part_x <- at_path(x, path)
      part_y <- at_path(y, path)
      if (what %in% c("attribute", "ignored attribute")) {
        expect_false(identical(part_x, part_y), label = paste(label, path))
      } else {
        expect_false(hash(part_x) == hash(part_y), label = paste(label, path))
      }
    }
  }
}

plain_rows <- function(diff) as.data.frame(unclass(diff), stringsAsFactors = FALSE)[c("path", "what", "x", "y")]

latin1_cafe <- iconv("caf\u00e9", "UTF-8", "latin1")

test_that("differences are reported at their place, the cause first", {
  nested_old <- list(a = 1, b = list(c = "x", d = 1:10))
  nested_new <- nested_old
  nested_new$b$d[7] <- 70L
  named_dims <- matrix(1:4, 2, dimnames = list(c(a = "r1", b = "r2"), NULL))
  renamed_dims <- named_dims
  dimnames(renamed_dims) <- list(c(a = "r1", z = "r2"), NULL)
  config <- list(host = "db.local", port = 5432L, debug = FALSE)
  cases <- list(
    "integer against double column" = list(
      data.frame(n = 1:3), data.frame(n = c(1, 2, 3)),
      data.frame(path = "x$n", what = "type", x = "integer", y = "double")),
    "element deep in a nested list" = list(
      nested_old, nested_new,
      data.frame(path = "x$b$d[7]", what = "element", x = "7", y = "70")),
    "a string in another encoding" = list(
      "caf\u00e9", latin1_cafe,
      data.frame(path = "x[1]", what = "element",
                 x = paste(encodeString("caf\u00e9", quote = "\""), "(UTF-8)"),
                 y = paste(encodeString(latin1_cafe, quote = "\""), "(latin1)"))),
    "NA against \"NA\"" = list(
      c("a", NA), c("a", "NA"),
      data.frame(path = "x[2]", what = "element", x = "NA", y = "\"NA\"")),
    "NA on the y side only" = list(
      c(1, 2), c(1, NA),
      data.frame(path = "x[2]", what = "element", x = "2", y = "NA")),
    "NA on the x side only" = list(
      c(TRUE, NA), c(TRUE, FALSE),
      data.frame(path = "x[2]", what = "element", x = "NA", y = "FALSE")),
    "factor levels reordered: levels before codes" = list(
      factor(c("a", "b")), factor(c("a", "b"), levels = c("b", "a")),
      data.frame(path = c("attr(x, \"levels\")", "x"), what = c("values", "elements"),
                 x = c("c(\"a\", \"b\")", "1 (a)"), y = c("c(\"b\", \"a\")", "2 (a)"))),
    "a class added" = list(
      list(1), structure(list(1), class = "foo"),
      data.frame(path = "attr(x, \"class\")", what = "attribute", x = "absent", y = "\"foo\"")),
    "attributes before elements" = list(
      list(1, 2), structure(list(1, 3), class = "k"),
      data.frame(path = c("attr(x, \"class\")", "x[[2]][1]"), what = c("attribute", "element"),
                 x = c("absent", "2"), y = c("\"k\"", "3"))),
    "a dim changed, shown whole" = list(
      matrix(1:6, 2), matrix(1:6, 3),
      data.frame(path = "attr(x, \"dim\")", what = "values", x = "2:3", y = "3:2")),
    "a type change beside a class change" = list(
      as.Date("2024-01-01"), structure(19723L, class = c("IDate", "Date")),
      data.frame(path = c("x", "attr(x, \"class\")"), what = c("type", "values"),
                 x = c("double", "\"Date\""), y = c("integer", "c(\"IDate\", \"Date\")"))),
    "a symbol renamed" = list(
      list(quote(a)), list(quote(b)),
      data.frame(path = "x[[1]]", what = "element", x = "a", y = "b")),
    "lengths differ, attributes still compared" = list(
      c(a = 1, b = 2), c(a = 1, b = 2, c = 3),
      data.frame(path = c("x", "attr(x, \"names\")"), what = "values",
                 x = c("c(1, 2)", "c(\"a\", \"b\")"), y = c("c(1, 2, 3)", "c(\"a\", \"b\", \"c\")"))),
    "a key inserted in a config list" = list(
      config, append(config, list(user = "app"), after = 2),
      data.frame(path = c("x", "attr(x, \"names\")"), what = c("length", "values"),
                 x = c("3", "c(\"host\", \"port\", \"debug\")"),
                 y = c("4", "c(\"host\", \"port\", \"user\", \"debug\")"))),
    "names of a dimnames element" = list(
      named_dims, renamed_dims,
      data.frame(path = "attr(attr(x, \"dimnames\")[[1]], \"names\")[2]", what = "element",
                 x = "\"b\"", y = "\"z\"")),
    "row names that became character" = list(
      data.frame(x = 1:2), data.frame(x = 1:2, row.names = c("1", "2")),
      data.frame(path = "attr(x, \"row.names\")", what = "type", x = "integer", y = "character")),
    "doubles that print alike at 15 digits, exact side on x" = list(
      1, 1 + 2^-52,
      data.frame(path = "x[1]", what = "element", x = "1", y = "1.0000000000000002")),
    "doubles that print alike at 15 digits, exact side on y" = list(
      0.1 + 0.2, 0.3,
      data.frame(path = "x[1]", what = "element", x = "0.30000000000000004", y = "0.29999999999999999")),
    "NA against NaN" = list(
      c(1, NA), c(1, NaN),
      data.frame(path = "x[2]", what = "element", x = "NA", y = "NaN"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- hash_diff(case[[1]], case[[2]])
    expect_s3_class(diff, c("dravelkin_diff", "data.frame"))
    expect_identical(plain_rows(diff), case[[3]], label = name)
    expect_false(attr(diff, "truncated"), label = name)
    expect_identical(attr(diff, "digest"), NA_character_, label = name)
    expect_rows_point_at_differences(diff, case[[1]], case[[2]], name)
  }
})

test_that("what explains a miss survives max_diffs", {
  swapped <- hash_diff(mtcars, mtcars[c(2, 1, 3:11)], max_diffs = 1)
  expect_identical(swapped$path, "attr(x, \"names\")")
  expect_identical(swapped$first, "attr(x, \"names\")[1]")
  expect_identical(c(swapped$differing, swapped$elements), c(2, 11))

  relevelled <- iris
  relevelled$Species <- factor(relevelled$Species, levels = rev(levels(iris$Species)))
  diff <- hash_diff(iris, relevelled, max_diffs = 1)
  expect_identical(diff$path, "attr(x$Species, \"levels\")")
  expect_identical(capture.output(print(hash_diff(iris, relevelled)))[2],
                   "x$Species: 100 of 150 elements differ; first x$Species[1]: 1 (setosa) vs 3 (setosa)")

  added <- hash_diff(mtcars, rbind(mtcars, mtcars[1, ]), max_diffs = 1)
  expect_identical(added$path, "attr(x, \"row.names\")")
  expect_true(attr(added, "truncated"))

  # Every element differs, yet each vector is one place.
  diff <- hash_diff(structure(1:20, class = "a"), structure(21:40, class = "b"), max_diffs = 2)
  expect_identical(diff$path, c("attr(x, \"class\")[1]", "x"))
  expect_identical(diff$first[2], "unclass(x)[1]")
  expect_identical(diff$differing, c(NA, 20))
  expect_false(attr(diff, "truncated"))
})

test_that("long vectors are compared window by window, with every position exact", {
  n <- 3 * 65536 + 5
  base <- as.double(seq_len(n))
  for (at in c(1, 65536, 65537, 2 * 65536 + 1, n)) {
    changed <- base
    changed[at] <- -1
    diff <- hash_diff(base, changed)
    expect_identical(diff$path, sprintf("x[%d]", at), label = paste("at", at))
    expect_identical(hash_diff(seq_len(n), as.integer(changed))$path, sprintf("x[%d]", at))
  }
  changed <- base
  changed[c(65537, n)] <- NaN
  changed[3] <- NA
  diff <- hash_diff(base, changed)
  expect_identical(c(diff$what, diff$first, diff$differing), c("elements", "x[3]", "3"))
  # -0, and NA against NA, are alike for the digest in any window.
  zeros <- base
  zeros[65540] <- 0
  expect_identical(nrow(hash_diff(replace(zeros, 1, NA), replace(-zeros, 1, NA) * -1)), 0L)
})

test_that("compact sequences are compared in windows and stay compact", {
  n <- 3 * 65536 + 5
  pairs <- list(
    "increasing" = list(1:n, 2:(n + 1), "x", "1", "2"),
    "decreasing" = list(n:1, (n + 1):2, "x", format(n, scientific = FALSE), format(n + 1, scientific = FALSE)),
    "doubles" = list((2^31):(2^31 + n - 1), (2^31 + 1):(2^31 + n), "x", "2147483648", "2147483649")
  )
  for (name in names(pairs)) {
    pair <- pairs[[name]]
    diff <- hash_diff(pair[[1]], pair[[2]])
    expect_identical(c(diff$path, diff$x, diff$y), unlist(pair[3:5]), label = name)
    expect_false(fixture_call("fixture_in_memory", pair[[1]]), label = name)
    expect_false(fixture_call("fixture_in_memory", pair[[2]]), label = name)
  }
  # A vector in memory that looks like a sequence is compared exactly too.
  changed <- c(1:65540, 65540L, 65542:n)
  expect_identical(hash_diff(changed, c(1:65540, 65541L, 65542:n))$path, "x[65541]")
})

test_that("strings are compared by their bytes", {
  words <- c("alpha", "beta", "caf\u00e9", NA, "delta", "epsilon")
  in_latin1 <- words
  in_latin1[3] <- latin1_cafe
  cases <- list(
    "only an encoding" = list(words, in_latin1, "x[3]", 1),
    "two encodings" = list(c(words, words), c(in_latin1, in_latin1), "x[3]", 2),
    "two visible changes" = list(words, replace(words, c(1, 5), c("a", "e")), "x[1]", 2),
    "an NA on one side" = list(words, replace(words, 4, "NA"), "x[4]", 1)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- hash_diff(case[[1]], case[[2]])
    first <- if (diff$what == "elements") diff$first else diff$path
    expect_identical(first, case[[3]], label = name)
    expect_identical(if (diff$what == "elements") diff$differing else 1, case[[4]], label = name)
  }
  same_bytes_other_mark <- latin1_cafe
  Encoding(same_bytes_other_mark) <- "UTF-8"
  expect_identical(nrow(hash_diff(c("a", latin1_cafe), c("a", same_bytes_other_mark))), 0L)
})

test_that("what the digest does not see gives no row, and zero rows means equal digests", {
  reordered <- structure(1:2, class = "k", names = c("a", "b"))
  attributes(reordered) <- rev(attributes(reordered))
  explicit_rows <- data.frame(x = 1:3)
  attr(explicit_rows, "row.names") <- 1:3
  cases <- list(
    "storage form" = list(1:3, c(1L, 2L, 3L)),
    "compact and explicit row names" = list(data.frame(x = 1:3), explicit_rows),
    "attribute order" = list(structure(1:2, names = c("a", "b"), class = "k"), reordered),
    "-0 against 0" = list(c(0, 1), c(-0, 1)),
    "NA and NaN payloads" = list(c(NA, NaN), c(-NA_real_, -NaN)),
    "deferred strings" = list(as.character(1:5), c("1", "2", "3", "4", "5"))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    y <- cases[[name]][[2]]
    expect_identical(hash(x), hash(y), label = name)
    diff <- hash_diff(x, y)
    expect_identical(nrow(diff), 0L, label = name)
    expect_identical(attr(diff, "digest"), hash(x), label = name)
    expect_identical(capture.output(print(diff)), paste("No difference: both digest to", hash(x)), label = name)
  }
})

# A table grouped the way dplyr's group_by() groups it: the groups live in
# an attribute outside the six.
grouped_table <- function(data, by) {
  rows <- split(seq_len(nrow(data)), data[[by]])
  groups <- data.frame(key = as.numeric(names(rows)))
  groups$.rows <- unname(rows)
  structure(data, groups = groups, class = c("grouped_df", "data.frame"))
}

test_that("by default, values that digest alike but differ are said to differ where the digest does not look", {
  by_cyl <- grouped_table(mtcars, "cyl")
  by_gear <- grouped_table(mtcars, "gear")
  inner <- list(a = 1, b = structure(2, u = "p"))
  cases <- list(
    "grouped tables" = list(by_cyl, by_gear, "attr(x, \"groups\")"),
    "two places, one nested" = list(structure(inner, note = "a"), structure(list(a = 1, b = structure(2, u = "q")), note = "b"),
                                   c("attr(x, \"note\")", "attr(x$b, \"u\")")),
    "a time zone" = list(as.POSIXct("2024-01-01", tz = "UTC"), structure(as.POSIXct("2024-01-01", tz = "UTC"), tzone = "Asia/Tokyo"),
                         "attr(x, \"tzone\")")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(hash(case[[1]]), hash(case[[2]]), label = name)
    diff <- hash_diff(case[[1]], case[[2]])
    expect_identical(nrow(diff), 0L, label = name)
    expect_setequal(attr(diff, "unseen"), case[[3]])
    shown <- capture.output(print(diff))
    expect_identical(shown[1], paste0("Both digest to ", hash(case[[1]]),
                                      ", but the values differ in attributes that the digest does not see, at:"), label = name)
    expect_setequal(trimws(shown[seq_along(case[[3]]) + 1]), case[[3]])
    expect_identical(shown[length(shown)], "`ignored = TRUE` shows how they differ.", label = name)
    for (path in case[[3]]) {
      expect_false(identical(at_path(case[[1]], path), at_path(case[[2]], path)), label = paste(name, path))
    }
    expect_setequal(hash_diff(case[[1]], case[[2]], ignored = TRUE)$path, case[[3]])
  }
  # Nothing differs: storage forms and attribute order are not differences.
  explicit_rows <- data.frame(x = 1:3)
  attr(explicit_rows, "row.names") <- 1:3
  expect_identical(capture.output(print(hash_diff(data.frame(x = 1:3), explicit_rows))),
                   paste("No difference: both digest to", hash(explicit_rows)))
  expect_identical(capture.output(print(hash_diff(by_cyl, by_cyl))), paste("No difference: both digest to", hash(by_cyl)))
})

test_that("a memoised function keyed by hash() and the groups gives each grouping its answer", {
  skip_if_not_installed("memoise")
  group_means <- function(d) vapply(attr(d, "groups")$.rows, function(rows) mean(d$mpg[rows]), 0)
  by_cyl <- grouped_table(mtcars, "cyl")
  by_gear <- grouped_table(mtcars, "gear")
  # The fault: one key for both groupings.
  plain <- memoise::memoise(group_means, hash = dravelkin::hash)
  expect_identical(plain(by_cyl), group_means(by_cyl))
  expect_identical(plain(by_gear), group_means(by_cyl))
  # The recipe: the attributes named go into the key.
  key_with_attributes <- function(...) {
    which <- c(...)
    function(args) {
      dravelkin::hash(list(args, lapply(args, function(arg) lapply(which, function(name) attr(arg, name, exact = TRUE)))))
    }
  }
  keyed <- memoise::memoise(group_means, hash = key_with_attributes("groups"))
  expect_identical(keyed(by_cyl), group_means(by_cyl))
  expect_identical(keyed(by_gear), group_means(by_gear))
  expect_true(memoise::has_cache(keyed)(grouped_table(mtcars, "cyl")))
})

test_that("generated values give rows exactly when their digests differ", {
  for (seed in 1:150) {
    value <- make_value(seed)
    expect_identical(nrow(hash_diff(value, make_value(seed, plain = TRUE))), 0L, label = paste("seed", seed))
    other <- make_value(seed + 1000)
    diff <- hash_diff(value, other)
    expect_identical(nrow(diff) == 0, hash(value) == hash(other), label = paste("seeds", seed))
    expect_rows_point_at_differences(diff, value, other, paste("seed", seed))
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
    "in a list of several elements" = list(list(1, structure(2, u = "a"), 3), list(1, structure(2, u = "b"), 3),
                                           data.frame(path = "attr(x[[2]], \"u\")", what = "ignored attribute",
                                                      x = "\"a\"", y = "\"b\"")),
    "doubles that print alike" = list(structure(1, w = 0.3), structure(1, w = 0.1 + 0.2),
                                      data.frame(path = "attr(x, \"w\")", what = "ignored attribute",
                                                 x = "0.29999999999999999", y = "0.30000000000000004")),
    "a function in an ignored attribute" = list(list(structure(1, fn = sum)), list(structure(1, fn = mean)),
                                                data.frame(path = "attr(x[[1]], \"fn\")", what = "ignored attribute",
                                                           x = "<builtin>", y = "<closure>"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(nrow(hash_diff(case[[1]], case[[2]])), 0L, label = name)
    diff <- hash_diff(case[[1]], case[[2]], ignored = TRUE)
    expect_identical(plain_rows(diff), case[[3]], label = name)
    expect_identical(attr(diff, "digest"), hash(case[[1]]), label = name)
    expect_rows_point_at_differences(diff, case[[1]], case[[2]], name)
  }
  # Ignored rows follow every hashed row, so a cut keeps the cause.
  x <- list(structure(1, u = "a"), 2)
  y <- list(structure(1, u = "b"), 3)
  diff <- hash_diff(x, y, ignored = TRUE)
  expect_identical(diff$path, c("x[[2]][1]", "attr(x[[1]], \"u\")"))
  cut <- hash_diff(x, y, max_diffs = 1, ignored = TRUE)
  expect_identical(cut$path, "x[[2]][1]")
  expect_identical(attr(cut, "digest"), NA_character_)
  expect_false(any(grepl("digest to", capture.output(print(cut)))))
})

test_that("two different values that share a digest say so", {
  x <- list(structure(1L, names = "a"), 2L, quote(names), "b")
  y <- list(1L, quote(names), "a", structure(2L, names = "b"))
  expect_identical(hash(x), hash(y))
  for (ignored in c(FALSE, TRUE)) {
    diff <- hash_diff(x, y, ignored = ignored)
    expect_identical(diff$path, c("attr(x[[1]], \"names\")", "x[[2]]", "x[[3]]", "x[[4]]"))
    expect_identical(attr(diff, "digest"), hash(x))
    expect_identical(capture.output(print(diff))[1], paste0(
      "Both digest to ", hash(x), ", yet they differ where the digest looks: ",
      "two different values that share a digest, since the byte stream does not mark ",
      "where a value's attributes end (see `?\"digest-format\"`):"))
  }
})

test_that("the six attributes are compared in the order the digest reads them", {
  # The digest's stream for a value, with its attributes in the package's
  # order, must give the digest's own answer.
  value <- structure(1:4, names = c("a", "b", "c", "d"), class = "k", levels = c("p", "q"),
                     dim = c(2L, 2L), dimnames = list(c("r", "s"), NULL))
  attributes_stream <- unlist(lapply(dravelkin:::hashed_attribute_names, function(name) {
    part <- attr(value, name, exact = TRUE)
    if (is.null(part)) raw() else c(reference_stream(as.name(name)), reference_stream(part))
  }))
  stream <- c(u32(13), u64(4), writeBin(1:4, raw(), size = 4, endian = "little"), attributes_stream)
  expect_identical(hash_raw(stream), hash(value))
  diff <- hash_diff(structure(1:4, levels = c("p", "q"), dim = c(2L, 2L)),
                    structure(1:4, dim = c(4L, 1L), levels = c("q", "p")))
  expect_identical(diff$path, c("attr(x, \"levels\")", "attr(x, \"dim\")"))
})

test_that("parts that hash() refuses become rows, and the rest is compared", {
  cases <- list(
    "a function beside a changed number" = list(list(1, sum), list(2, sum),
      data.frame(path = c("x[[1]][1]", "x[[2]]"), what = c("element", "refused"), x = c("1", "builtin"), y = c("2", "builtin"))),
    "a refused part on one side" = list(list(1, 2), list("a", new.env()),
      data.frame(path = c("x[[1]]", "x[[2]]"), what = c("type", "refused"), x = c("double", "double"),
                 y = c("character", "environment"))),
    "complex vectors" = list(1i, 2i, data.frame(path = "x", what = "refused", x = "complex", y = "complex"))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- hash_diff(case[[1]], case[[2]])
    expect_identical(plain_rows(diff), case[[3]], label = name)
    expect_identical(attr(diff, "digest"), NA_character_, label = name)
  }
  # Refused parts deeper down are reached through the lists that hold them.
  expect_identical(hash_diff(list(1, list(2, new.env())), list(1, list(3, new.env())))$path,
                   c("x[[2]][[1]][1]", "x[[2]][[2]]"))
  shown <- capture.output(print(hash_diff(list(1, sum), list(2, sum))))
  expect_identical(shown, c("hash() refuses the parts marked \"not digested\"; the rest is compared as the digest reads it:",
                            "x[[1]][1]: 1 vs 2", "x[[2]]: type builtin vs builtin (not digested, identical)"))

  # Two model fits: what differs is named, beside their calls and terms.
  fits <- list(lm(mpg ~ wt, mtcars), lm(mpg ~ hp, mtcars))
  diff <- hash_diff(fits[[1]], fits[[2]], max_diffs = 100)
  expect_true(all(c("x$coefficients", "x$residuals", "x$fitted.values") %in% diff$path))
  expect_identical(diff$path[diff$what == "refused"], c("x$call", "x$terms"))
  expect_identical(diff$identical[diff$what == "refused"], c(FALSE, FALSE))
  expect_rows_point_at_differences(diff[diff$what != "refused", ], fits[[1]], fits[[2]], "lm fits")
})

test_that("refused parts say whether they are identical, and identical values are said to be so", {
  fit <- lm(mpg ~ wt, mtcars)
  again <- lm(mpg ~ wt, mtcars)
  cases <- list(
    "two identical lm fits" = list(fit, again, c("x$call", "x$terms"), c(TRUE, TRUE), TRUE),
    "a function against itself" = list(list(f = mean), list(f = mean), "x$f", TRUE, TRUE),
    "two functions" = list(list(f = mean), list(f = median), "x$f", FALSE, FALSE),
    "one identical call beside a changed number" = list(list(quote(a + b), 1), list(quote(a + b), 2),
                                                        c("x[[1]]", "x[[2]][1]"), c(TRUE, NA), FALSE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- hash_diff(case[[1]], case[[2]])
    expect_identical(diff$path, case[[3]], label = name)
    expect_identical(diff$identical, case[[4]], label = name)
    expect_identical(attr(diff, "identical"), case[[5]], label = name)
    shown <- capture.output(print(diff))
    expect_identical(startsWith(shown[1], "No difference: the values are identical"), case[[5]], label = name)
  }
  expect_identical(capture.output(print(hash_diff(list(f = mean), list(f = median)))), c(
    "hash() refuses the parts marked \"not digested\"; the rest is compared as the digest reads it:",
    "x$f: type closure vs closure (not digested, differ)"))
  expect_identical(capture.output(print(hash_diff(fit, again))), c(
    "No difference: the values are identical, but hash() refuses the parts marked \"not digested\", so they have no digest:",
    "x$call: type language vs language (not digested, identical)",
    "x$terms: type language vs language (not digested, identical)"))
})

test_that("\"No difference\" only for identical values: encoding marks over the same bytes are named", {
  as_bytes <- function(s) {
    Encoding(s) <- "bytes"
    s
  }
  utf8_cafe <- "caf\u00e9"
  latin1_bytes_as_utf8 <- latin1_cafe
  Encoding(latin1_bytes_as_utf8) <- "UTF-8"
  cases <- list(
    "UTF-8 against bytes" = list(utf8_cafe, as_bytes(utf8_cafe), "x[1]", "UTF-8", "bytes"),
    "latin1 against the same bytes marked UTF-8" = list(latin1_cafe, latin1_bytes_as_utf8, "x[1]", "latin1", "UTF-8"),
    "inside a list, among other strings" = list(list(a = c("x", utf8_cafe)), list(a = c("x", as_bytes(utf8_cafe))),
                                                "x$a[2]", "UTF-8", "bytes")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- case[[1]]
    y <- case[[2]]
    # The digest reads the same bytes, and R's functions see two values.
    expect_identical(hash(x), hash(y), label = name)
    expect_false(identical(x, y), label = name)
    diff <- hash_diff(x, y)
    expect_identical(nrow(diff), 0L, label = name)
    expect_identical(unname(attr(diff, "unseen")), case[[3]], label = name)
    expect_identical(names(attr(diff, "unseen")), "encoding", label = name)
    shown <- capture.output(print(diff))
    expect_identical(shown[1], paste0("Both digest to ", hash(x), ", but the values differ in encoding marks ",
                                      "over the same bytes, which the digest does not see, at:"), label = name)
    expect_identical(shown[2], paste0("  ", case[[3]]), label = name)
    rows <- hash_diff(x, y, ignored = TRUE)
    expect_identical(rows$what, "encoding", label = name)
    expect_identical(rows$path, case[[3]], label = name)
    expect_match(rows$x, paste0("(", case[[4]], ")"), fixed = TRUE, label = name)
    expect_match(rows$y, paste0("(", case[[5]], ")"), fixed = TRUE, label = name)
    expect_false(any(grepl("No difference", capture.output(print(rows)))), label = name)
  }
  # Several such strings give one row, with their count and the first.
  rows <- hash_diff(rep(utf8_cafe, 8), rep(as_bytes(utf8_cafe), 8), ignored = TRUE)
  expect_identical(c(rows$what, rows$path, rows$first, rows$differing), c("encoding", "x", "x[1]", "8"))
  # Marks that R's functions see alike, on the same bytes, are no difference.
  native <- utf8_cafe
  if (isTRUE(l10n_info()[["UTF-8"]])) {
    Encoding(native) <- "unknown"
    expect_true(identical(native, utf8_cafe))
    expect_identical(capture.output(print(hash_diff(native, utf8_cafe))), paste("No difference: both digest to", hash(native)))
  }
})

test_that("what the digest does not see is named whether or not the digests agree", {
  by_cyl <- grouped_table(mtcars, "cyl")
  changed <- mtcars
  changed$mpg <- changed$mpg + 1
  by_gear_changed <- grouped_table(changed, "gear")
  diff <- hash_diff(by_cyl, by_gear_changed)
  expect_identical(diff$path, "x$mpg")
  expect_identical(unname(attr(diff, "unseen")), "attr(x, \"groups\")")
  shown <- capture.output(print(diff))
  expect_identical(shown, c("x$mpg: 32 of 32 elements differ; first x$mpg[1]: 21 vs 22",
                            "They also differ in attributes that the digest does not see, at:",
                            "  attr(x, \"groups\")", "`ignored = TRUE` shows how they differ."))
  # At any depth, in an element whose digest agrees, beside one that differs.
  x <- list(a = structure(1, u = "p"), b = 1, c = list(d = structure("z", tzone = "UTC")))
  y <- list(a = structure(1, u = "q"), b = 2, c = list(d = structure("z", tzone = "Asia/Tokyo")))
  diff <- hash_diff(x, y)
  expect_identical(diff$path, "x$b[1]")
  expect_setequal(attr(diff, "unseen"), c("attr(x$a, \"u\")", "attr(x$c$d, \"tzone\")"))
  expect_setequal(hash_diff(x, y, ignored = TRUE)$path, c("x$b[1]", "attr(x$a, \"u\")", "attr(x$c$d, \"tzone\")"))
  # Encoding marks too.
  cafe_bytes <- "caf\u00e9"
  Encoding(cafe_bytes) <- "bytes"
  diff <- hash_diff(list(1, "caf\u00e9"), list(2, cafe_bytes))
  expect_identical(attr(diff, "unseen"), c(encoding = "x[[2]][1]"))
})

test_that("errors name hash_diff() and what was given", {
  error <- caught(hash_diff(1))
  expect_identical(conditionMessage(error), "argument \"y\" is missing, with no default")
  expect_identical(conditionCall(error), quote(hash_diff(1)))
  bad_counts <- list("0" = 0, "-1" = -1, "1.5" = 1.5, "NA" = NA, "\"3\"" = "3", "c(1, 2)" = c(1, 2),
                     "a double vector of length 30" = as.double(1:30))
  for (given in names(bad_counts)) {
    error <- caught(hash_diff(1, 2, max_diffs = bad_counts[[given]]))
    expect_identical(conditionMessage(error), paste0(
      "`max_diffs` must be a single whole number of at least 1, not ", given, "."))
    expect_identical(conditionCall(error)[[1]], quote(hash_diff))
  }
  for (given in c("NA", "\"yes\"", "c(TRUE, FALSE)")) {
    expect_identical(conditionMessage(caught(hash_diff(1, 2, ignored = eval(str2lang(given))))),
                     paste0("`ignored` must be TRUE or FALSE, not ", given, "."))
  }
})

test_that("nesting as deep as hash() reaches is diagnosed", {
  nested <- function(depth, inner) Reduce(function(x, i) list(x), seq_len(depth), inner)
  diff <- hash_diff(nested(1e4, 1L), nested(1e4, 2L))
  expect_identical(diff$path, paste0("x", strrep("[[1]]", 1e4), "[1]"))
})

# identical(), which hash_diff() asks, recurses without checking the C
# stack: values nested about 65,000 deep overflow it, and R's handler then
# leaves for the top level, past any tryCatch(). Run in a child, so that
# such a crash fails the test instead of ending it.
test_that("values nested deeper than identical() reaches are refused with an error", {
  skip_on_cran()
  skip_if_not_installed("callr")
  out <- callr::r(function() {
    nested <- function(depth, inner) Reduce(function(x, i) list(x), seq_len(depth), inner)
    in_levels <- function(depth) {
      x <- 1L
      for (i in seq_len(depth)) {
        y <- 1L
        attr(y, "levels") <- list(x)
        x <- y
      }
      x
    }
    caught <- function(expr) tryCatch(expr, error = function(e) conditionMessage(e))
    list(lists = caught(dravelkin::hash_diff(nested(1e5, 1L), nested(1e5, 2L))),
         levels = caught(dravelkin::hash_diff(in_levels(5e4), in_levels(5e4))),
         after = dravelkin::hash_diff(list(1), list(2))$path)
  })
  pattern <- "^`x` nests more than [0-9,]+ levels deep: too deep for identical\\(\\) to compare"
  expect_match(out$lists, pattern)
  expect_match(out$levels, pattern)
  expect_identical(out$after, "x[[1]][1]")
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
    label <- paste("seed", seed)
    expect_identical(nrow(diff), 1L, label = label)
    expect_identical(diff$what, "element", label = label)
    # The path may name list elements instead of counting them; it must
    # select the same element in both values.
    expect_identical(at_path(value, diff$path), at_path(value, place), label = label)
    expect_identical(at_path(env$x, diff$path), at_path(env$x, place), label = label)
    tried <- tried + 1
  }
  expect_gt(tried, 100)
})

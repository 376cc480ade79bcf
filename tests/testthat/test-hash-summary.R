plain_rows <- function(diff) as.data.frame(unclass(diff), stringsAsFactors = FALSE)[c("path", "what", "x", "y")]

# Evaluates a reported path with `x` bound to a value, as a user would.
at_path <- function(value, path) eval(str2lang(path), list(x = value), globalenv())

test_that("the whole digest is hash(x), at every depth", {
  values <- list(NULL, quote(a), 1L, 1:3, "caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"), mtcars, iris,
                 list(a = 1, b = list(c = "x", d = factor("u"))), as.POSIXlt("2024-06-01", tz = "UTC"))
  for (value in values) {
    for (depth in c(0, 1, 3)) {
      summary <- hash_summary(value, depth)
      expect_s3_class(summary, "dravelkin_summary")
      expect_identical(summary$digest, hash(value))
    }
  }
})

test_that("a summary of mtcars names the one column that changed, also after saveRDS()", {
  kept <- hash_summary(mtcars)
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(kept, path)
  for (summary in list(kept, readRDS(path))) {
    for (column in names(mtcars)) {
      changed <- mtcars
      changed[[column]][5] <- changed[[column]][5] + 1
      diff <- hash_diff(summary, changed)
      expect_identical(diff$path, paste0("x$", column), label = column)
      expect_identical(diff$what, "deeper", label = column)
    }
    expect_identical(nrow(hash_diff(summary, mtcars)), 0L)
  }
  # A few hundred bytes: digests and names, no values.
  expect_lt(length(serialize(kept, NULL)), 1024)
  expect_lt(file.size(path), 700)
})

test_that("a summary reports each change at its place, in hash_diff()'s order", {
  renamed <- mtcars
  names(renamed)[2] <- "cylinders"
  integer_cyl <- mtcars
  integer_cyl$cyl <- as.integer(integer_cyl$cyl)
  added <- mtcars
  added$new <- 1
  config <- list(db = list(host = "db.local", port = 5432L), debug = FALSE)
  moved <- config
  moved$db$port <- 5433L
  flipped <- iris
  flipped$Species <- factor(flipped$Species, levels = rev(levels(flipped$Species)))
  keyed <- list(a = 1:3, b = "x")
  cases <- list(
    "a renamed column" = list(mtcars, 1, renamed,
      data.frame(path = "attr(x, \"names\")[2]", what = "element", x = "\"cyl\"", y = "\"cylinders\"")),
    "a column of another type" = list(mtcars, 1, integer_cyl,
      data.frame(path = "x$cyl", what = "type", x = "double", y = "integer")),
    "a column added" = list(mtcars, 1, added,
      data.frame(path = c("x", "attr(x, \"names\")"), what = "length", x = "11", y = "12")),
    "a class added" = list(mtcars, 1, structure(mtcars, class = c("tbl_df", "data.frame")),
      data.frame(path = "attr(x, \"class\")", what = "values", x = "\"data.frame\"",
                 y = "c(\"tbl_df\", \"data.frame\")")),
    "rows dropped: row names by their digest" = list(data.frame(n = 1:3), 1, data.frame(n = 1:2),
      data.frame(path = c("attr(x, \"row.names\")", "x$n"), what = c("digest", "length"),
                 x = c(substr(hash(1:3), 1, 8), "3"), y = c(substr(hash(1:2), 1, 8), "2"))),
    "below the depth" = list(config, 1, moved,
      data.frame(path = "x$db", what = "deeper", x = substr(hash(config$db), 1, 8), y = substr(hash(moved$db), 1, 8))),
    "at the depth" = list(config, 2, moved,
      data.frame(path = "x$db$port", what = "deeper", x = substr(hash(5432L), 1, 8), y = substr(hash(5433L), 1, 8))),
    "a vector's elements, within the depth" = list(config, 3, moved,
      data.frame(path = "x$db$port", what = "digest", x = substr(hash(5432L), 1, 8), y = substr(hash(5433L), 1, 8))),
    "levels of a factor column, by their digest" = list(iris, 2, flipped,
      data.frame(path = "attr(x$Species, \"levels\")", what = "digest", x = substr(hash(levels(iris$Species)), 1, 8),
                 y = substr(hash(rev(levels(iris$Species))), 1, 8))),
    "an attribute added" = list(keyed, 2, list(a = matrix(1:3, 1), b = "x"),
      data.frame(path = "attr(x$a, \"dim\")", what = "attribute", x = "absent", y = "c(1L, 3L)")),
    "an attribute dropped" = list(list(a = matrix(1:3, 1)), 2, list(a = 1:3),
      data.frame(path = "attr(x$a, \"dim\")", what = "attribute", x = "present", y = "absent")),
    "a part that hash() refuses" = list(keyed, 1, list(a = 1:3, b = sum),
      data.frame(path = "x$b", what = "refused", x = "character", y = "builtin")),
    "a whole value that hash() refuses" = list(keyed, 1, sum,
      data.frame(path = "x", what = "refused", x = "list", y = "builtin")),
    "depth 0" = list(keyed, 0, list(a = 1:3, b = "y"),
      data.frame(path = "x", what = "deeper", x = substr(hash(keyed), 1, 8), y = substr(hash(list(a = 1:3, b = "y")), 1, 8)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- hash_diff(hash_summary(case[[1]], case[[2]]), case[[3]])
    expect_s3_class(diff, "dravelkin_diff")
    expect_identical(plain_rows(diff), case[[4]], label = name)
    expect_identical(attr(diff, "summary"), as.integer(case[[2]]), label = name)
    # Every path selects a part of the new value.
    for (path in diff$path) expect_no_error(at_path(case[[3]], path))
  }
  elements <- hash_diff(hash_summary(1:10), c(1:9, 11L))
  expect_identical(elements$elements, 10)
})

test_that("a list element is named by position where its name does not select it", {
  old <- list(1, 2, a = 3, a = 4)
  new <- list(1, 5, a = 3, a = 6)
  expect_identical(hash_diff(hash_summary(old), new)$path, c("x[[2]]", "x[[4]]"))
})

test_that("the print says how far the summary reaches and what it cannot see", {
  kept <- hash_summary(mtcars)
  expect_identical(format(kept), c(
    paste("<dravelkin_summary of depth 1>", hash(mtcars)),
    "A list of length 11, class \"data.frame\"; its parts: 11 elements and 3 attributes"))
  expect_output(print(kept), hash(mtcars), fixed = TRUE)
  changed <- mtcars
  changed$hp[1] <- 0
  expect_identical(capture.output(print(hash_diff(kept, changed))), c(
    "The value differs from the summary (depth 1):",
    sprintf("x$hp: digest %s vs %s (the summary goes no deeper)", substr(hash(mtcars$hp), 1, 8),
            substr(hash(changed$hp), 1, 8)),
    "The summary goes no deeper than depth 1: `hash_summary(x, depth = 2)` would say more there."))
  # Only the six attributes are seen, so the new value's comment is not.
  expect_identical(capture.output(print(hash_diff(kept, structure(mtcars, comment = "new")))), paste0(
    "No difference: both digest to ", hash(mtcars), ". A summary holds digests, not the value: it cannot ",
    "see what the digest leaves out (attributes outside the six, encoding marks)."))
  truncated <- capture.output(print(hash_diff(kept, mtcars + 1, max_diffs = 2)))
  expect_identical(truncated[4], "Showing the first 2 differences; there are more (see `max_diffs`).")
  refused <- capture.output(print(hash_diff(hash_summary(list(a = 1)), list(a = sum))))
  expect_identical(refused, c(
    "The value differs from the summary (depth 1), and hash() refuses the parts marked \"not digested\":",
    "x$a: type double vs builtin (not digested, differ)"))
  # A selection of the rows prints them alone.
  expect_identical(capture.output(print(hash_diff(kept, changed)[1, ])),
                   sprintf("x$hp: digest %s vs %s (the summary goes no deeper)", substr(hash(mtcars$hp), 1, 8),
                           substr(hash(changed$hp), 1, 8)))
})

test_that("a summary reaches as deep as asked, up to 100 levels", {
  nested <- function(depth, inner) Reduce(function(x, i) list(x), seq_len(depth), inner)
  diff <- hash_diff(hash_summary(nested(150, 1L), 100), nested(150, 2L))
  expect_identical(diff$what, "deeper")
  expect_identical(diff$path, paste0("x", strrep("[[1]]", 100)))
  diff <- hash_diff(hash_summary(nested(20, 1L), 100), nested(20, 2L))
  expect_identical(diff$what, "digest")
  expect_identical(diff$path, paste0("x", strrep("[[1]]", 20)))
})

test_that("bad arguments and misplaced summaries are named", {
  for (bad in list(-1, 1.5, NA, "1", 101, c(1, 2), Inf)) {
    expect_error(hash_summary(mtcars, bad), "^`depth` must be a whole number from 0 to 100, not ")
  }
  expect_s3_class(caught(hash_summary(list(f = sum))), "dravelkin_refused")
  kept <- hash_summary(mtcars)
  expect_error(hash_diff(mtcars, kept), "takes a summary first: `hash_diff(summary, new_value)`", fixed = TRUE)
  expect_error(hash_diff(kept, kept), "not with another summary", fixed = TRUE)
  expect_error(hash_diff(kept, mtcars, ignored = TRUE), "a summary holds no attribute outside the six", fixed = TRUE)
  expect_error(hash_diff(kept, mtcars, max_diffs = 0), "`max_diffs` must be")
  damaged <- kept
  damaged$format <- 99L
  expect_error(hash_diff(damaged, mtcars), "not a summary made by hash_summary() in this version", fixed = TRUE)
})

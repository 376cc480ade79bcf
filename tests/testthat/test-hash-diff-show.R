printed <- function(x, y, ...) capture.output(print(hash_diff(x, y, ...)))

test_that("values are shown as R prints them, beside what the digest reads", {
  instant <- as.POSIXct("2024-06-01 12:00:00", tz = "UTC")
  long <- strrep("a", 1e5)
  long_changed <- long
  substr(long_changed, 50001, 50001) <- "b"
  config <- list(host = "db.local", port = 5432L)
  cases <- list(
    "a Date" = list(as.Date("2024-01-01"), as.Date("2024-01-02"),
                    "x[1]: 19723 (2024-01-01) vs 19724 (2024-01-02)"),
    "factor codes with their labels" = list(factor("b", levels = c("a", "b")), factor("a", levels = c("a", "b")),
                                            "x[1]: 2 (b) vs 1 (a)"),
    "POSIXct a microsecond apart" = list(instant, instant + 1e-6,
                                         "x[1]: 1717243200 (2024-06-01 12:00:00) vs 1717243200.000001 (2024-06-01 12:00:00)"),
    "class vectors of different lengths" = list(data.frame(a = 1), structure(data.frame(a = 1), class = c("tbl_df", "tbl", "data.frame")),
                                                "attr(x, \"class\"): \"data.frame\" vs c(\"tbl_df\", \"tbl\", \"data.frame\")"),
    "an inserted key" = list(config, c(config, user = "app"),
                             c("x: length 2 vs 3", "attr(x, \"names\"): c(\"host\", \"port\") vs c(\"host\", \"port\", \"user\")")),
    "a long string" = list(long, long_changed, paste0(
      "x[1]: ...\"", strrep("a", 33), "\"... (byte 50001 of 100000) vs ...\"", strrep("a", 16), "b",
      strrep("a", 16), "\"... (byte 50001 of 100000)")),
    "a refusing class shows its codes" = list(structure(1, class = "refusing_show"), structure(2, class = "refusing_show"),
                                              "unclass(x)[1]: 1 vs 2")
  )
  assign("[.refusing_show", function(x, ...) stop("no"), envir = globalenv())
  withr::defer(rm("[.refusing_show", envir = globalenv()))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(printed(case[[1]], case[[2]]), case[[3]], label = name)
  }
})

test_that("text that prints alike gets its bytes, and two encodings their names, in any locale", {
  cafe <- "caf\u00e9"
  latin1 <- iconv(cafe, "UTF-8", "latin1")
  # Whatever the locale prints, the marks are the cause.
  expect_identical(printed(cafe, latin1),
                   paste0("x[1]: ", encodeString(cafe, quote = "\""), " (UTF-8) vs ",
                          encodeString(latin1, quote = "\""), " (latin1)"))
  # A composed and a decomposed accent print alike only where the session
  # shows UTF-8 text as itself.
  local_utf8_locale()
  expect_identical(printed("\u00e9", "e\u0301"),
                   "x[1]: \"\u00e9\" (bytes c3 a9) vs \"e\u0301\" (bytes 65 cc 81)")
  expect_identical(printed(cafe, latin1), "x[1]: \"caf\u00e9\" (UTF-8) vs \"caf\u00e9\" (latin1)")
})

test_that("the header says 'Both digest to' exactly when the digests are equal", {
  hours <- as.difftime(1, units = "hours")
  days <- as.difftime(1, units = "days")
  expect_identical(printed(hours, days), c(
    paste0("Both digest to ", hash(hours), ", but the values differ in attributes that the digest does not see, at:"),
    "  attr(x, \"units\")", "`ignored = TRUE` shows how they differ."))
  expect_identical(printed(hours, hours), paste("No difference: both digest to", hash(hours)))
  expect_identical(printed(hours, days, ignored = TRUE), c(
    paste0("Both digest to ", hash(hours), "; they differ only where the digest does not look:"),
    "attr(x, \"units\"): \"hours\" vs \"days\" (not digested)"))
  # Different digests: no header, even when the rows left are ignored ones.
  expect_identical(printed(structure(1, u = "a"), structure(2, u = "b"), ignored = TRUE),
                   c("x[1]: 1 vs 2", "attr(x, \"u\"): \"a\" vs \"b\" (not digested)"))
})

test_that("a selection of rows prints without a digest line, and counts are singular or plural", {
  diff <- hash_diff(list(1, "a", TRUE), list(2, "b", FALSE))
  expect_identical(capture.output(print(diff[diff$what == "type", ])), "No rows.")
  expect_identical(capture.output(print(diff[2, ])), "x[[2]][1]: \"a\" vs \"b\"")
  expect_null(attr(diff[2, ], "digest"))
  expect_identical(printed(list(1, "a", TRUE), list(2, "b", FALSE), max_diffs = 1)[2],
                   "Showing the first difference; there are more (see `max_diffs`).")
  expect_identical(printed(list(1, "a", TRUE), list(2, "b", FALSE), max_diffs = 2)[3],
                   "Showing the first 2 differences; there are more (see `max_diffs`).")
  expect_identical(printed(c(1, 2, 3, 4, 5, 6), c(1, 5, 6, 4, 5, 6)), "x: 2 of 6 elements differ; first x[2]: 2 vs 5")
})

test_that("short vectors are shown whole, unless that would hide what differs", {
  cases <- list(
    "a dim" = list(matrix(1:6, 2), matrix(1:6, 3), "attr(x, \"dim\"): 2:3 vs 3:2"),
    "two names swapped" = list(c(a = 1, b = 2), c(b = 1, a = 2), "attr(x, \"names\"): c(\"a\", \"b\") vs c(\"b\", \"a\")"),
    "five doubles" = list(c(1, 2, 3, 4, 5), c(1, 2, 0, 4, 0), "x: c(1, 2, 3, 4, 5) vs c(1, 2, 0, 4, 0)"),
    "doubles that print alike at 15 digits" = list(c(0.3, 1), c(0.1 + 0.2, 2),
                                                   "x: c(0.29999999999999999, 1) vs c(0.30000000000000004, 2)"),
    "six elements are counted" = list(1:6, c(0L, 2L, 0L, 4L, 5L, 6L), "x: 2 of 6 elements differ; first x[1]: 1 vs 0"),
    # The codes of a factor are shown with their labels, one at a time.
    "a classed vector" = list(factor(c("a", "b")), factor(c("b", "a")), "x: 2 of 2 elements differ; first x[1]: 1 (a) vs 2 (b)")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(printed(case[[1]], case[[2]]), case[[3]], label = name)
  }
  # Strings that print alike keep the row that tells them apart.
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  diff <- hash_diff(c("caf\u00e9", "caf\u00e9"), c(latin1, latin1))
  expect_identical(diff$what, "elements")
  expect_identical(diff$x, paste(encodeString("caf\u00e9", quote = "\""), "(UTF-8)"))
})

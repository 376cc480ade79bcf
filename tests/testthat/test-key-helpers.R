scale_by <- function(k) function(x) x * k
# A formula made inside a function: lm() finds `z` where the formula was made.
formula_over <- function(values) {
  z <- values
  y ~ z
}
with_bindings <- function(...) list2env(list(...), parent = emptyenv())

test_that("key_with_code() gives different keys to values that behave differently", {
  setClass("DravelkinKeyProbe", representation(a = "numeric"), where = globalenv())
  withr::defer(removeClass("DravelkinKeyProbe", where = globalenv()))
  d1 <- data.frame(x = 1:4, y = c(2, 4, 6, 8))
  d2 <- transform(d1, y = y + c(1, -1, -1, 1))
  cases <- list(
    "two formulas" = list(y ~ x, y ~ z),
    "a number in a call" = list(quote(f(1)), quote(f(2))),
    "an integer against a double in a call" = list(quote(f(1L)), quote(f(1))),
    "two functions of base" = list(list(fn = mean), list(fn = median)),
    "a primitive" = list(sum, prod),
    "two closures with the same code and other captured values" = list(scale_by(2), scale_by(3)),
    "a closure two levels below its maker's maker" = list((function(a) function(b) function(x) x + a + b)(1)(2),
                                                           (function(a) function(b) function(x) x + a + b)(5)(2)),
    "a default argument" = list(function(x, n = 1) x + n, function(x, n = 2) x + n),
    "a function from a package and its code in the global environment" = list(
      stats::sd, eval(call("function", formals(stats::sd), body(stats::sd)), globalenv())),
    "one formula text over other values where it was made" = list(formula_over(1:4), formula_over(c(4, 1, 3, 2))),
    "two environments" = list(with_bindings(a = 1), with_bindings(a = 2)),
    "an R6-like object" = list(structure(with_bindings(n = 1), class = c("Counter", "R6")),
                               structure(with_bindings(n = 2), class = c("Counter", "R6"))),
    "two expression vectors" = list(expression(a + 1), expression(a + 2)),
    "two pairlists" = list(formals(function(a, b = 2) a), formals(function(a, b = 3) a)),
    "two S4 objects" = list(new("DravelkinKeyProbe", a = 1), new("DravelkinKeyProbe", a = 2)),
    # The same coefficients, different residuals: different intervals.
    "two lm fits with the same coefficients" = list(lm(y ~ x, d1), lm(y ~ x, d2)),
    "two glm fits" = list(glm(am ~ wt, binomial, mtcars), glm(am ~ hp, binomial, mtcars))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_false(key_with_code(case[[1]]) == key_with_code(case[[2]]), label = name)
    expect_false(key_with_code(list(1, case[[1]])) == key_with_code(list(1, case[[2]])), label = name)
  }
  expect_identical(coef(lm(y ~ x, d1)), coef(lm(y ~ x, d2)))
})

test_that("key_with_code() gives one key to values that behave alike, and hash()'s to plain values", {
  fit_again <- function() lm(mpg ~ wt, mtcars)
  cases <- list(
    "two closures made alike" = list(scale_by(2), scale_by(2)),
    "two formulas in the global environment" = list(y ~ x, eval(quote(y ~ x), globalenv())),
    "two identical fits" = list(fit_again(), fit_again()),
    "a recursive function" = list(local(function(n) if (n < 2) 1 else n * Recall(n - 1)),
                                  local(function(n) if (n < 2) 1 else n * Recall(n - 1))),
    "functions that call each other where they were made" = list(
      local({ even <- function(n) n == 0 || odd(n - 1); odd <- function(n) n != 0 && even(n - 1); even }),
      local({ even <- function(n) n == 0 || odd(n - 1); odd <- function(n) n != 0 && even(n - 1); even }))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(key_with_code(case[[1]]), key_with_code(case[[2]]), label = name)
  }
  for (value in list(mtcars, list(a = 1L, b = list("b")), letters, NULL, quote(sym))) {
    expect_identical(key_with_code(value), hash(value))
  }
})

test_that("key_with_code() refuses what has no stand-in, naming it in the value given", {
  cases <- list(
    "a complex vector" = list(list(1, z = 2i), "x$z", "complex", "list(Re(x$z), Im(x$z))"),
    "an external pointer captured by a function" = list(local({ p <- new("externalptr"); function() p }),
                                                         "environment(x)$p", "externalptr", "which no key can stand for")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    err <- caught(key_with_code(case[[1]]))
    expect_s3_class(err, "dravelkin_refused")
    expect_identical(conditionCall(err), quote(key_with_code(x)), label = name)
    expect_identical(c(err$path, err$type), c(case[[2]], case[[3]]), label = name)
    expect_identical(strsplit(conditionMessage(err), "\n")[[1]][1], refusal(case[[3]]), label = name)
    expect_match(conditionMessage(err), case[[4]], fixed = TRUE, label = name)
    expect_identical(typeof(eval(str2lang(case[[2]]), list(x = case[[1]]))), case[[3]], label = name)
  }
})

test_that("key_with_attributes() adds the attributes named, wherever they sit", {
  d <- data.frame(g = c(1, 1, 2, 2, 3), h = c(1, 2, 1, 2, 1), v = 1:5)
  instant <- as.POSIXct("2024-06-01 12:00", tz = "UTC")
  in_tokyo <- structure(instant, tzone = "Asia/Tokyo")
  cases <- list(
    "a grouped table" = list(grouped_tibble(d, "g"), grouped_tibble(d, "h"), "groups"),
    "a grouped table inside a list" = list(list(grouped_tibble(d, "g")), list(grouped_tibble(d, "h")), "groups"),
    "a grouped table's .drop" = list(grouped_tibble(d, "g"), grouped_tibble(d, "g", drop = FALSE), c("groups", ".drop")),
    "zoo series over other dates" = list(zoo_series(1:3, as.Date("2024-01-01") + 0:2),
                                         zoo_series(1:3, as.Date("2025-01-01") + 0:2), "index"),
    "xts series over other dates" = list(xts_series(1:3, c("2024-01-01", "2024-01-02", "2024-01-03")),
                                         xts_series(1:3, c("2025-01-01", "2025-01-02", "2025-01-03")), "index"),
    "xts series in other time zones" = list(xts_series(1:2, c("2024-01-01", "2024-01-02")),
                                            xts_series(1:2, c("2024-01-01", "2024-01-02"), tz = "Asia/Tokyo"),
                                            c("index", "tzone")),
    "data.tables with other keys" = list(keyed_table(data.frame(a = 1:2, b = 1:2), "a"),
                                         keyed_table(data.frame(a = 1:2, b = 1:2), "b"), "sorted"),
    "a time zone in a data frame column" = list(data.frame(t = instant), data.frame(t = in_tokyo), "tzone"),
    "units deep in a list" = list(list(a = list(b = as.difftime(1, units = "hours"))),
                                  list(a = list(b = as.difftime(1, units = "days"))), "units")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    # The fault: one digest for both.
    expect_identical(hash(case[[1]]), hash(case[[2]]), label = name)
    key <- do.call(key_with_attributes, as.list(case[[3]]))
    expect_false(key(case[[1]]) == key(case[[2]]), label = name)
    expect_identical(key(case[[1]]), key(case[[1]]), label = name)
  }
  # Where none of the attributes is present, the key is the digest.
  expect_identical(key_with_attributes("groups")(mtcars), hash(mtcars))
  # code = TRUE keys the code in the value and in the attributes found too.
  both <- key_with_attributes("groups", code = TRUE)
  expect_false(both(list(grouped_tibble(d, "g"), mean)) == both(list(grouped_tibble(d, "h"), mean)))
  expect_false(both(list(grouped_tibble(d, "g"), mean)) == both(list(grouped_tibble(d, "g"), median)))
  expect_identical(both(list(1, y ~ x)), key_with_code(list(1, y ~ x)))
  expect_s3_class(caught(key_with_attributes("groups")(list(mean))), "dravelkin_refused")
})

test_that("key_with_attributes() checks what it is given", {
  for (given in list(list(), list(1), list(NA_character_), list(""))) {
    err <- caught(do.call(key_with_attributes, given))
    expect_match(conditionMessage(err), "^`\\.\\.\\.` must name attributes: one or more non-empty strings, not ")
  }
  expect_identical(conditionMessage(caught(key_with_attributes("a", code = NA))),
                   "`code` must be TRUE or FALSE, not NA.")
})

test_that("memoised with the key helpers, each value gets its own answer", {
  skip_if_not_installed("memoise")
  d1 <- data.frame(x = 1:4, y = c(2, 4, 6, 8))
  d2 <- transform(d1, y = y + c(1, -1, -1, 1))
  interval <- function(fit) unname(predict(fit, data.frame(x = 5), interval = "confidence")[1, ])
  by_code <- memoise::memoise(interval, hash = key_with_code)
  expect_equal(by_code(lm(y ~ x, d1)), c(10, 10, 10))
  expect_equal(by_code(lm(y ~ x, d2)), c(10, 2.55, 17.45), tolerance = 1e-3)

  groups <- memoise::memoise(function(tables) count_groups(tables[[1]]), hash = key_with_attributes("groups"))
  expect_identical(groups(list(grouped_tibble(mtcars, "cyl"))), 3L)
  expect_identical(groups(list(grouped_tibble(mtcars, "am"))), 2L)

  first_day <- memoise::memoise(series_start, hash = key_with_attributes("index", "tzone", "tclass"))
  expect_identical(first_day(xts_series(1:2, c("2024-01-01", "2024-01-02"))), "2024-01-01")
  expect_identical(first_day(xts_series(1:2, c("2025-01-01", "2025-01-02"))), "2025-01-01")
  zoo_first <- memoise::memoise(series_start, hash = key_with_attributes("index"))
  expect_identical(zoo_first(zoo_series(1:2, as.Date("2024-01-01") + 0:1)), "2024-01-01")
  expect_identical(zoo_first(zoo_series(1:2, as.Date("2025-01-01") + 0:1)), "2025-01-01")

  scaled <- memoise::memoise(function(x, f) f(x), hash = key_with_code)
  expect_identical(scaled(2, scale_by(2)), 4)
  expect_identical(scaled(2, scale_by(3)), 6)
  fits <- memoise::memoise(function(f) unname(coef(lm(f, data.frame(y = c(1, 3, 2, 5))))), hash = key_with_code)
  expect_equal(fits(formula_over(1:4)), unname(coef(lm(y ~ z, data.frame(y = c(1, 3, 2, 5), z = 1:4)))))
  expect_equal(fits(formula_over(c(4, 1, 3, 2))),
               unname(coef(lm(y ~ z, data.frame(y = c(1, 3, 2, 5), z = c(4, 1, 3, 2))))))
})

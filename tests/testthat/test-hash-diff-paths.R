# Paths are evaluated where a user would evaluate them: in the global
# environment, where the methods of classed values dispatch.
eval_path <- function(value, path) eval(str2lang(path), list(x = value), globalenv())

# A class whose `[[`, `[` and `$` refuse, and one whose `$` and `[[` give
# another part, defined where dispatch finds them.
local_refusing_class <- function(env = parent.frame()) {
  refuse <- function(x, ...) stop("this class refuses to be subset")
  other <- function(x, ...) "another part"
  methods <- c("[[.refusing", "[.refusing", "$.refusing", "$.elsewhere", "[[.elsewhere")
  for (method in methods[1:3]) assign(method, refuse, envir = globalenv())
  for (method in methods[4:5]) assign(method, other, envir = globalenv())
  withr::defer(rm(list = methods, envir = globalenv()), envir = env)
}

expect_paths_select_the_difference <- function(x, y, label) {
  diff <- hash_diff(x, y, ignored = TRUE)
  expect_gt(nrow(diff), 0)
  for (i in seq_len(nrow(diff))) {
    paths <- c(diff$path[i], if (diff$what[i] == "elements") diff$first[i])
    for (path in paths) {
      expect_no_error(parse(text = path))
      part_x <- eval_path(x, path)
      part_y <- eval_path(y, path)
      if (diff$what[i] %in% c("attribute", "ignored attribute", "refused")) {
        expect_false(identical(part_x, part_y), label = paste(label, path))
      } else {
        expect_false(hash(part_x) == hash(part_y), label = paste(label, path))
      }
    }
  }
  diff
}

test_that("paths select the place through classes that subset their own way", {
  local_refusing_class()
  refusing_list <- structure(list(a = 1, b = list(c = 2)), class = "refusing")
  refusing_list_changed <- refusing_list
  attr(refusing_list_changed, "class") <- NULL
  refusing_list_changed$b$c <- 3
  class(refusing_list_changed) <- "refusing"
  refusing_vector <- structure(c(1, 2, 3), class = "refusing")
  inner_refusing <- list(p = refusing_vector)
  inner_changed <- list(p = structure(c(1, 5, 3), class = "refusing"))
  cases <- list(
    "a list with refusing methods" = list(refusing_list, refusing_list_changed, "unclass(x)$b$c[1]"),
    "a vector with refusing methods" = list(refusing_vector, structure(c(1, 5, 3), class = "refusing"), "unclass(x)[2]"),
    "a refusing vector inside a list" = list(inner_refusing, inner_changed, "unclass(x$p)[2]"),
    # `$` of a POSIXlt selects the component; its `[[` selects a time.
    "POSIXlt" = list(as.POSIXlt("2024-06-01 10:00:00", tz = "UTC"), as.POSIXlt("2024-06-01 11:00:00", tz = "UTC"),
                     "x$hour[1]"),
    "a list whose `$` gives another part" = list(structure(list(a = 1), class = "elsewhere"),
                                                 structure(list(a = 2), class = "elsewhere"), "unclass(x)$a[1]"),
    "a grouped table's column" = list(grouped_tibble(data.frame(g = c(1, 1, 2), v = 1:3), "g"),
                                      grouped_tibble(data.frame(g = c(1, 1, 2), v = c(1L, 5L, 3L)), "g"), "x$v[2]"),
    "a model fit's element" = list(structure(list(coefficients = c(1, 2), rank = 2L), class = "lm"),
                                   structure(list(coefficients = c(1, 3), rank = 2L), class = "lm"),
                                   "x$coefficients[2]"),
    "a list element of a classed list, by position" = list(structure(list(1, 2), class = "k"),
                                                          structure(list(1, 3), class = "k"), "x[[2]][1]"),
    "numeric_version" = list(numeric_version("1.2.3"), numeric_version("1.2.4"), "unclass(x)[[1]][3]"),
    "person" = list(person("Ada", "Lovelace"), person("Ada", "Byron"), "unclass(x)[[1]]$family[1]"),
    "a data frame column" = list(data.frame(a = 1:2, b = c("u", "v")), data.frame(a = 1:2, b = c("u", "w")),
                                 "x$b[2]"),
    "a factor element" = list(factor(c("lo", "hi"), levels = c("lo", "hi")), factor(c("lo", "lo"), levels = c("lo", "hi")), "x[2]"),
    "a Date element" = list(as.Date("2024-01-01") + 0:1, as.Date("2024-01-01") + c(0, 5), "x[2]")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- expect_paths_select_the_difference(case[[1]], case[[2]], name)
    expect_identical(diff$path, case[[3]], label = name)
  }
})

test_that("list elements are named where one name selects one element on both sides", {
  cases <- list(
    "a syntactic name" = list(list(db = list(opts = list(timeout = 30))),
                              list(db = list(opts = list(timeout = 60))), "x$db$opts$timeout[1]"),
    "a name with a space" = list(list(`a b` = 1, c = 2), list(`a b` = 5, c = 2), "x[[\"a b\"]][1]"),
    "a reserved word" = list(list(`if` = 1, c = 2), list(`if` = 5, c = 2), "x[[\"if\"]][1]"),
    "a name with a quote" = list(list(`a"b` = 1, c = 2), list(`a"b` = 5, c = 2), "x[[\"a\\\"b\"]][1]"),
    "a repeated name" = list(list(a = 1, a = 2), list(a = 1, a = 5), "x[[2]][1]"),
    "an empty name" = list(structure(list(1, 2), names = c("", "b")), structure(list(5, 2), names = c("", "b")),
                           "x[[1]][1]"),
    "a name held by another element on the other side" = list(list(a = 1, b = 2), list(b = 5, a = 2),
                                                              "attr(x, \"names\")")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- expect_paths_select_the_difference(case[[1]], case[[2]], name)
    expect_identical(diff$path[1], case[[3]], label = name)
  }
})

test_that("attribute names are escaped and matched exactly", {
  cases <- list(
    "a quote" = list(structure(1, `a"b` = 1), structure(1, `a"b` = 2), "attr(x, \"a\\\"b\")"),
    "a backslash" = list(structure(1, `a\\b` = 1), structure(1, `a\\b` = 2), "attr(x, \"a\\\\b\")"),
    "a longer name beside it" = list(structure(1, unitsx = "a"), structure(1, unitsx = "a", units = "b"),
                                     "attr(x, \"units\", exact = TRUE)")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    diff <- expect_paths_select_the_difference(case[[1]], case[[2]], name)
    expect_identical(diff$path, case[[3]], label = name)
  }
})

test_that("paths evaluate in this session whatever the names' encodings", {
  as_bytes <- function(text) {
    Encoding(text) <- "bytes"
    text
  }
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    "a non-ASCII name after a name held as bytes" = list(c(as_bytes("\xff\xfe"), "caf\u00e9 \u4e2d"), 2),
    "a Latin-1 name after a name held as bytes" = list(c(as_bytes("\xff\xfe"), latin1), 2),
    "a non-ASCII name before a name held as bytes" = list(c("caf\u00e9 \u4e2d", as_bytes("\xff\xfe")), 1),
    "an ASCII name beside a name held as bytes" = list(c("a", as_bytes("\xff\xfe")), 1),
    "a name held as bytes" = list(c("a", as_bytes("\xff\xfe")), 2),
    "a UTF-8 name" = list(c("caf\u00e9 \u4e2d", "b"), 1),
    "a Latin-1 name" = list(c(latin1, "b"), 1),
    # In a C locale the UTF-8 name translates to the other name's text.
    "a name that translates to a sibling's text" = list(c("caf<U+00E9>", "caf\u00e9"), 2)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- list(list(i = 1:3), list(i = 4:6))
    names(x) <- case[[1]]
    y <- x
    y[[case[[2]]]]$i[2] <- 0L
    diff <- hash_diff(list(1, x), list(1, y))
    expect_identical(nrow(diff), 1L, label = name)
    expect_identical(eval_path(list(1, x), diff$path), 2L + 3L * (as.integer(case[[2]]) - 1L), label = name)
    expect_identical(eval_path(list(1, y), diff$path), 0L, label = name)
  }
})

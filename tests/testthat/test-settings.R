# The settings are read only when a digest meets a run long enough for
# them: 1 MB of bytes, or 512 KB of doubles, reads all three options and
# DRAVELKIN_THREADS. A refusal names the setting and shows its value as R
# code would write it (a variable's text in quotes), so that the value
# at fault can be told from a value that merely prints alike.
long_bytes <- raw(2^20)
long_doubles <- runif(2^16)

# The routes the long runs take, as options(dravelkin.verbose) reports
# them, with every setting as `options` and `variable` give it.
routes_under <- function(options = list(), variable = NA) {
  withr::local_options(c(list(dravelkin.threads = NULL, dravelkin.simd = NULL), options))
  withr::local_envvar(DRAVELKIN_THREADS = variable)
  withr::local_options(dravelkin.verbose = TRUE)
  routes <- character()
  withCallingHandlers({
    hash_raw(long_bytes)
    hash(long_doubles)
  }, dravelkin_route = function(m) {
    routes[[length(routes) + 1]] <<- conditionMessage(m)
    invokeRestart("muffleMessage")
  })
  routes
}

# The message of the error that `expr` raises; every case is checked on its
# own, so that a wrong one fails without stopping the table.
message_of <- function(expr) {
  error <- caught(expr)
  if (is.null(error)) "(no error)" else conditionMessage(error)
}

regex_literal <- function(text) gsub("([][{}()|^$.*+?\\\\])", "\\\\\\1", text)

test_that("each setting is refused, named with its value as given, or read as the plain count it spells", {
  # Each case: the option or variable, its value, and either the value as
  # the refusal must show it or (NULL) the plain count it must read as.
  cases <- list(
    list("dravelkin.threads", factor("8"), 'factor("8")'),
    list("dravelkin.threads", factor(c("2", NA)), 'factor(c("2", NA))'),
    list("dravelkin.threads", structure(4, class = "Date"), 'structure(4, class = "Date")'),
    list("dravelkin.threads", 1 + 1e-15, "1.000000000000001"),
    list("dravelkin.threads", 3 - 1e-15, "2.999999999999999"),
    list("dravelkin.threads", sqrt(2)^2, "2.0000000000000004"),
    list("dravelkin.threads", 0L, "0L"),
    list("dravelkin.threads", NA, "NA"),
    list("dravelkin.threads", NA_integer_, "NA_integer_"),
    list("dravelkin.threads", NaN, "NaN"),
    list("dravelkin.threads", TRUE, "TRUE"),
    list("dravelkin.threads", "8", '"8"'),
    list("dravelkin.threads", 'say "8"\n', '"say \\"8\\"\\n"'),
    list("dravelkin.threads", list(), "list()"),
    list("dravelkin.threads", list(a = 2, list(list(3))), "list(a = 2, list(list(...)))"),
    list("dravelkin.threads", c(2, 4), "c(2, 4)"),
    list("dravelkin.threads", 1:10, "c(1L, 2L, 3L, 4L, 5L, ...) of length 10"),
    list("dravelkin.threads", strrep("8", 50), paste0('"', strrep("8", 40), '..."')),
    list("dravelkin.threads", mean, "a value of type 'closure' and length 1"),
    list("dravelkin.simd", NA, "NA"),
    list("dravelkin.simd", NA_character_, "NA_character_"),
    list("dravelkin.simd", c("avx2", "sse2"), 'c("avx2", "sse2")'),
    list("dravelkin.simd", 1, "1"),
    list("dravelkin.simd", factor("avx2"), 'factor("avx2")'),
    list("dravelkin.simd", character(), "character(0)"),
    list("dravelkin.simd", "AVX2", '"AVX2"'),
    list("dravelkin.verbose", "yes", '"yes"'),
    list("dravelkin.verbose", "TRUE", '"TRUE"'),
    list("dravelkin.verbose", NA, "NA"),
    list("dravelkin.verbose", 1, "1"),
    list("dravelkin.verbose", c(TRUE, FALSE), "c(TRUE, FALSE)"),
    list("dravelkin.verbose", list(TRUE), "list(TRUE)"),
    list("dravelkin.verbose", logical(), "logical(0)"),
    list("DRAVELKIN_THREADS", "1025", '"1025"'),
    list("DRAVELKIN_THREADS", "99999999999999999999", '"99999999999999999999"'),
    list("DRAVELKIN_THREADS", " 0 ", '" 0 "'),
    list("DRAVELKIN_THREADS", "-1", '"-1"'),
    list("DRAVELKIN_THREADS", "2 3", '"2 3"'),
    list("DRAVELKIN_THREADS", "3x", '"3x"'),
    list("DRAVELKIN_THREADS", "+", '"+"'),
    list("DRAVELKIN_THREADS", "1e3", '"1e3"'),
    list("DRAVELKIN_THREADS", "\t", NULL, NULL),
    list("DRAVELKIN_THREADS", " 3", NULL, 3),
    list("DRAVELKIN_THREADS", "3 ", NULL, 3),
    list("DRAVELKIN_THREADS", "\t3\n", NULL, 3),
    list("DRAVELKIN_THREADS", "+3", NULL, 3),
    list("DRAVELKIN_THREADS", "003", NULL, 3),
    list("DRAVELKIN_THREADS", " 1 ", NULL, 1),
    list("DRAVELKIN_THREADS", "1024", NULL, 1024)
  )
  for (case in cases) {
    setting <- case[[1]]
    shown <- deparse(case[[2]], control = c("keepNA", "keepInteger", "niceNames", "digits17"))
    label <- paste(setting, "=", paste(shown, collapse = ""))
    variable <- setting == "DRAVELKIN_THREADS"
    options <- if (variable) list() else stats::setNames(list(case[[2]]), setting)
    value <- if (variable) case[[2]] else NA
    if (is.null(case[[3]])) {
      # Read as the count: the same routes as the option set to it.
      expect_identical(routes_under(options, value),
                       routes_under(list(dravelkin.threads = case[[4]])), label = label)
      next
    }
    named <- if (variable) {
      "The environment variable DRAVELKIN_THREADS must be a whole number from 1 to 1024"
    } else {
      sprintf("`options(%s)` must be ", setting)
    }
    expected <- paste0("^", regex_literal(named), ".*, not ", regex_literal(case[[3]]), "\\.$")
    withr::with_options(c(list(dravelkin.threads = NULL, dravelkin.simd = NULL,
                               dravelkin.verbose = NULL), options), {
      withr::with_envvar(c(DRAVELKIN_THREADS = value), {
        expect_match(message_of(hash_raw(long_bytes)), expected, label = label)
        expect_match(message_of(hash(long_doubles)), expected, label = label)
      })
    })
  }
})

# Builds the frozen corpus of digests: tests/testthat/fixtures/corpus.rds, a
# named list of values, and tests/testthat/fixtures/corpus-digests.txt, the
# digest of each value, one a line, in the same order. A stored digest is a
# promise to every user who keeps one, so this script only ever adds: values
# already in the corpus must come out of the code below with the same name,
# in the same place and with the same digest, or it stops without writing.
# Every digest is checked against the independent model of the test helpers
# first. Run from the package root with dravelkin installed:
#   Rscript tools/make-corpus.R
library(dravelkin)
source(file.path("tests", "testthat", "helper-reference.R"))
source(file.path("tests", "testthat", "helper-values.R"))

doubles_from_bits <- function(...) {
  hex <- c(...)
  bytes <- unlist(lapply(hex, function(h) rev(as.raw(strtoi(substring(h, seq(1, 15, 2), seq(2, 16, 2)), 16L)))))
  readBin(bytes, "double", n = length(hex), size = 8, endian = "little")
}
utf8 <- enc2utf8("caf\u00e9")
latin1 <- iconv(utf8, "UTF-8", "latin1")
bytes_string <- "\xff\xfe"
Encoding(bytes_string) <- "bytes"
long_string <- strrep("0123456789", 40)

with_attr <- function(x, ...) {
  values <- list(...)
  for (name in names(values)) attr(x, name) <- values[[name]]
  x
}
explicit_rows <- function(frame) {
  attr(frame, "row.names") <- seq_len(nrow(frame))
  frame
}
materialised <- function(x) {
  if (length(x) > 0) x[1] <- x[1]
  x
}
nest <- function(depth, innermost) Reduce(function(x, i) list(x), seq_len(depth), innermost)

corpus <- list()
add <- function(name, value) {
  if (name %in% names(corpus)) stop("duplicate name: ", name)
  corpus[name] <<- list(value)
}

# Every accepted type at every length class: 0, 1, many and above 256.
lengths <- c(0, 1, 7, 300)
for (n in lengths) {
  i <- seq_len(n)
  add(sprintf("logical, %d", n), rep_len(c(TRUE, FALSE, NA), n))
  add(sprintf("integer, %d", n), materialised((i * 7919L) %% 1000L - 500L))
  add(sprintf("double, %d", n), i / 7 - 3)
  add(sprintf("character, %d", n), paste0("s", i))
  add(sprintf("raw, %d", n), as.raw((i * 31) %% 256))
  add(sprintf("list, %d", n), as.list(i))
}
add("NULL", NULL)
add("symbol x", quote(x))
add("symbol a.b", as.name("a.b"))
add("symbol ...", as.name("..."))
add("symbol, long name", as.name(strrep("n", 300)))
add("list of NULL", list(NULL))
add("list of symbols", list(quote(a), quote(b)))

# Integers and logicals at their edges.
add("integer extremes", c(.Machine$integer.max, -.Machine$integer.max, NA, 0L))
add("logical NA", NA)
add("integer NA", NA_integer_)
add("logical with names", with_attr(TRUE, names = "t"))

# Doubles: zeros, infinities, subnormals, NA and NaN payloads of both signs.
add("double 0", 0)
add("double -0", -0)
add("double zeros", c(0, -0, 0))
add("double infinities", c(Inf, -Inf))
add("double extremes", c(.Machine$double.xmax, -.Machine$double.xmax, .Machine$double.eps, 5e-324))
add("double pi", pi)
add("NA_real_", NA_real_)
add("NA_real_ negated", -NA_real_)
add("NA with other high bits", doubles_from_bits("7ff80000000007a2", "fff00000000007a2", "7ff12345000007a2"))
add("NaN", NaN)
add("NaN negated", -NaN)
add("NaN payloads", doubles_from_bits("7ff8000000000001", "fff8000000000000", "7ff0000000000001", "fff0000000000abc"))
add("double mixed specials", c(1, NA, NaN, -0, Inf, -NaN, 2.5))

# Strings: encodings, NA against "NA", empty, long.
add("string ASCII", "abc")
add("string UTF-8", utf8)
add("string Latin-1", latin1)
add("string bytes", bytes_string)
add("strings in three encodings", c(utf8, latin1, bytes_string))
add("NA_character_", NA_character_)
add("string NA", "NA")
add("string empty", "")
add("strings NA, NA, empty", c(NA, "NA", ""))
add("string long", long_string)
add("string with NUL-free control bytes", "\t\n\001")
add("string emoji", enc2utf8("\U0001F600"))
add("string CJK", enc2utf8("\u65e5\u672c"))

# Each hashed attribute alone, and all six together.
add("names", c(a = 1L, b = 2L))
add("names with NA", with_attr(1:2, names = c("a", NA)))
add("names empty strings", with_attr(1:2, names = c("", "")))
add("names on a list", list(a = 1, b = "x"))
add("names on a raw vector", with_attr(as.raw(1:2), names = c("p", "q")))
add("class", with_attr(1:3, class = "thing"))
add("class of two", with_attr(list(1), class = c("a", "b")))
add("class on NULL-like list", with_attr(list(), class = "empty"))
add("row.names alone", with_attr(list(1:2), row.names = c("r1", "r2")))
add("levels alone", with_attr(1:2, levels = c("x", "y")))
add("dim alone", with_attr(1:6, dim = 2:3))
add("dimnames with dim", with_attr(1:4, dim = c(2L, 2L), dimnames = list(c("a", "b"), c("c", "d"))))
add("dimnames with NULL part", with_attr(1:4, dim = c(2L, 2L), dimnames = list(NULL, c("c", "d"))))
add("all six attributes", with_attr(list(1L, 2L, 3L, 4L), names = c("a", "b", "c", "d"), class = "k",
                                    row.names = 1:2, levels = "l", dim = c(2L, 2L),
                                    dimnames = list(c("r", "s"), c("t", "u"))))
add("attribute values with attributes", with_attr(1:2, names = with_attr(c("a", "b"), class = "nm")))

# Storage forms.
add("compact 1:10", 1:10)
add("compact 10:1", 10:1)
add("compact seq_len(300)", seq_len(300))
add("compact -3:3", -3:3)
add("compact double 2^31 up", (2^31):(2^31 + 5))
add("compact 1:1e6", 1:1e6)
add("deferred strings", as.character(1:20))
add("deferred strings from doubles", as.character(c(1.5, 2, -3)))
add("wrapper of compact with class", with_attr(1:5, class = "k"))
add("wrapper of a double vector", .Internal(wrap_meta(c(3, 1, 2), 0L, 0L)))
add("wrapper of a string vector", .Internal(wrap_meta(c("b", "a"), 0L, 1L)))
add("sorted wrapper", .Internal(wrap_meta(c(1L, 2L, 5L), 1L, 1L)))
add("compact rows", data.frame(x = 1:3))
add("explicit rows", explicit_rows(data.frame(x = 1:3)))
add("character rows", data.frame(x = 1:3, row.names = c("1", "2", "3")))
add("row names from a list element", with_attr(list(1:2), names = "a", class = "data.frame", row.names = c(NA, -2L)))

# Factors.
add("factor", factor(c("b", "a")))
add("factor with NA", factor(c("a", NA, "b")))
add("factor with NA level", factor(c("a", NA), exclude = NULL))
add("factor levels reordered", factor(c("b", "a"), levels = c("b", "a")))
add("factor unused level", factor("a", levels = c("a", "z")))
add("ordered factor", factor(c("lo", "hi"), levels = c("lo", "hi"), ordered = TRUE))
add("factor of 300", factor(rep_len(c("x", "y", "z"), 300)))
add("factor empty", factor(character()))

# Matrices and arrays.
add("matrix 1:4", matrix(1:4, 2))
add("matrix double", matrix(c(1.5, 2, 3, 4), 2))
add("matrix strings", matrix(c("a", "b", "c", "d"), 2))
add("matrix logical", matrix(c(TRUE, NA, FALSE, TRUE), 1))
add("matrix with dimnames", matrix(1:4, 2, dimnames = list(c("a", "b"), c("x", "y"))))
add("matrix 0 x 3", matrix(integer(), 0, 3))
add("array 2x3x4", array(1:24, 2:4))
add("array with dimnames", array(1:8, c(2, 2, 2), list(c("a", "b"), NULL, c("p", "q"))))
add("1-d array", array(1:3, 3))
add("1-d array with dimnames", array(1:3, 3, list(c("a", "b", "c"))))
add("list matrix", matrix(list(1, "a", NULL, TRUE), 2))

# Data frames.
add("mtcars", mtcars)
add("iris", iris)
add("data frame of every column type", data.frame(
  l = c(TRUE, NA), i = 1:2, d = c(0.5, NA), s = c("a", NA), f = factor(c("u", "v")),
  stringsAsFactors = FALSE
))
add("data frame no columns", data.frame())
add("data frame no rows", data.frame(x = integer()))
local({
  frame <- data.frame(id = 1:2)
  frame$items <- list(1:3, "a")
  add("data frame list column", frame)
})
add("data frame 300 rows", data.frame(x = seq_len(300), y = rep_len(c("a", "b"), 300)))
add("airquality", airquality)
add("ToothGrowth", ToothGrowth)

# Nesting.
add("nested list", list(a = 1L, b = list("b")))
add("nested 10 deep", nest(10, 1L))
add("nested 100 deep", nest(100, NULL))
add("nested with attributes at each level", Reduce(function(x, i) with_attr(list(x), names = paste0("n", i)), 1:20, "core"))
add("list of data frames", list(data.frame(x = 1), data.frame(y = "a")))
add("list of factors and matrices", list(factor("a"), matrix(1:4, 2), list(NULL, NA)))
add("levels holding a list", with_attr(1L, levels = list(1L, list("x"))))
add("deep attribute chain", Reduce(function(x, i) with_attr(i, levels = list(x)), 1:30, 0L))

# Attributes outside the six are ignored (their values are digested as absent).
add("comment attribute", with_attr(1:3, comment = "ignored"))
add("custom attribute holding a function", with_attr(1:3, custom = sum))
add("time series", ts(1:4, start = 2000))
add("POSIXct in UTC", as.POSIXct("2024-01-02 03:04:05", tz = "UTC"))
add("POSIXct in New York", as.POSIXct("2024-01-02 03:04:05", tz = "America/New_York"))
add("Date", as.Date("2024-01-02"))
add("difftime in hours", as.difftime(1, units = "hours"))
add("S4 bit on an integer vector", asS4(1:3))

# Generated values, drawn once from fixed seeds.
for (seed in 1:80) add(sprintf("generated value, seed %d", seed), make_value(seed))

digests <- vapply(corpus, hash, "", USE.NAMES = FALSE)
model <- vapply(corpus, function(v) {
  tryCatch(reference_hash(v), error = function(e) NA_character_)
}, "", USE.NAMES = FALSE)
mismatch <- which(is.na(model) | model != digests)
if (length(mismatch) > 0) {
  stop("hash() and the reference model disagree on: ", paste(names(corpus)[mismatch], collapse = ", "))
}

# R code for each value, written so that another implementation can read
# what the value holds: every element exact (doubles with the digits that
# give back their bits, special bit patterns as bytes), every string with
# its bytes and encoding, and every attribute, the ignored ones included.
# The code gives the value's content; a storage form (compact, deferred,
# wrapped) is in the value's name only.
string_code <- function(s) {
  if (is.na(s)) return("NA_character_")
  encoding <- Encoding(s)
  if (encoding == "bytes" || (encoding == "unknown" && !all(charToRaw(s) < as.raw(0x80)))) {
    bytes <- paste0("0x", as.character(charToRaw(s)), collapse = ", ")
    made <- sprintf("rawToChar(as.raw(c(%s)))", bytes)
    if (encoding == "unknown") return(made)
    return(sprintf("(function(s) { Encoding(s) <- \"bytes\"; s })(%s)", made))
  }
  points <- utf8ToInt(enc2utf8(s))
  chars <- vapply(points, function(p) {
    if (p >= 0x20 && p < 0x7f) {
      ch <- intToUtf8(p)
      if (ch %in% c("\"", "\\")) paste0("\\", ch) else ch
    } else if (p < 0x80) {
      sprintf("\\x%02x", p)
    } else if (p <= 0xffff) {
      sprintf("\\u%04x", p)
    } else {
      sprintf("\\U%08x", p)
    }
  }, "")
  quoted <- paste0("\"", paste(chars, collapse = ""), "\"")
  if (encoding == "latin1") sprintf("iconv(%s, \"UTF-8\", \"latin1\")", quoted) else quoted
}

double_code <- function(v) {
  if (length(v) == 0) return("numeric(0)")
  bits <- function(d) writeBin(d, raw(), size = 8, endian = "little")
  plain_special <- (is.na(v) & !is.nan(v) & vapply(v, function(d) identical(bits(d), bits(NA_real_)), TRUE)) |
    (is.nan(v) & vapply(v, function(d) identical(bits(d), bits(NaN)), TRUE))
  if (any(is.na(v) & !plain_special)) {
    bytes <- paste0("0x", as.character(writeBin(v, raw(), size = 8, endian = "little")), collapse = ", ")
    return(sprintf("readBin(as.raw(c(%s)), \"double\", n = %d, size = 8, endian = \"little\")", bytes, length(v)))
  }
  text <- vapply(v, function(d) {
    if (is.nan(d)) return("NaN")
    if (is.na(d)) return("NA_real_")
    if (d == 0) return(if (1 / d < 0) "-0" else "0")
    if (is.infinite(d)) return(if (d > 0) "Inf" else "-Inf")
    for (digits in 15:17) {
      shown <- sprintf("%.*g", digits, d)
      if (as.numeric(shown) == d) return(shown)
    }
    sprintf("%a", d)
  }, "")
  if (length(text) == 1) text else paste0("c(", paste(text, collapse = ", "), ")")
}

integer_code <- function(v) {
  if (length(v) == 0) return("integer(0)")
  if (length(v) > 1 && !anyNA(v) && (all(diff(v) == 1L) || all(diff(v) == -1L))) {
    return(sprintf("%dL:%dL", v[1], v[length(v)]))
  }
  text <- ifelse(is.na(v), "NA_integer_", paste0(v, "L"))
  if (length(text) == 1) text else paste0("c(", paste(text, collapse = ", "), ")")
}

vector_code <- function(text, empty) {
  if (length(text) == 0) return(empty)
  if (length(text) == 1) text else paste0("c(", paste(text, collapse = ", "), ")")
}

value_code <- function(v) {
  core <- switch(typeof(v),
    "NULL" = "NULL",
    symbol = sprintf("as.name(%s)", string_code(as.character(v))),
    logical = vector_code(ifelse(is.na(v), "NA", ifelse(v, "TRUE", "FALSE")), "logical(0)"),
    integer = integer_code(as.vector(unclass(v))),
    double = double_code(as.vector(unclass(v))),
    character = vector_code(vapply(as.vector(unclass(v)), string_code, "", USE.NAMES = FALSE), "character(0)"),
    raw = if (length(v) == 0) "raw(0)" else sprintf("as.raw(c(%s))", paste0("0x", as.character(v), collapse = ", ")),
    list = paste0("list(", paste(vapply(unclass(v), value_code, "", USE.NAMES = FALSE), collapse = ", "), ")"),
    paste(deparse(v, width.cutoff = 500L), collapse = " ")
  )
  attributes <- attributes(v)
  if (typeof(v) %in% c("NULL", "symbol") || !typeof(v) %in% names(type_tags)) attributes <- NULL
  s4 <- isS4(v) && typeof(v) %in% names(type_tags)
  if (is.null(attributes)) return(if (s4) sprintf("asS4(%s)", core) else core)
  if ("row.names" %in% names(attributes)) attributes$row.names <- .row_names_info(v, 0L)
  # dim before dimnames, as R requires.
  attributes <- attributes[order(names(attributes) == "dimnames")]
  parts <- vapply(names(attributes), function(name) {
    sprintf("%s = %s", if (make.names(name) == name) name else sprintf("`%s`", name), value_code(attributes[[name]]))
  }, "")
  made <- sprintf("structure(%s, %s)", core, paste(parts, collapse = ", "))
  if (s4) sprintf("asS4(%s)", made) else made
}

# Values nested deeper than R's parser reads in one expression.
code_overrides <- c(
  "nested 100 deep" = "Reduce(function(x, i) list(x), seq_len(100), NULL)",
  "nested with attributes at each level" =
    "Reduce(function(x, i) structure(list(x), names = paste0(\"n\", i)), 1:20, \"core\")",
  "deep attribute chain" = "Reduce(function(x, i) structure(i, levels = list(x)), 1:30, 0L)"
)

stream_limit <- 65536
corpus_text <- function(corpus, digests) {
  blocks <- lapply(seq_along(corpus), function(i) {
    value <- corpus[[i]]
    name <- names(corpus)[i]
    code <- if (name %in% names(code_overrides)) code_overrides[[name]] else value_code(value)
    rebuilt <- eval(str2lang(code), baseenv())
    stream <- reference_stream(value)
    if (!identical(reference_stream(rebuilt), stream) || hash(rebuilt) != digests[i]) {
      stop("The code of \"", names(corpus)[i], "\" gives another stream: ", code)
    }
    c(paste("name:", names(corpus)[i]),
      paste("code:", code),
      paste("bytes:", length(stream)),
      paste("stream:", if (length(stream) <= stream_limit) paste(as.character(stream), collapse = "") else "omitted"),
      paste("digest:", digests[i]),
      "")
  })
  c("# The frozen corpus of dravelkin digests, readable without R.",
    "# One block a value, in the order of corpus.rds and corpus-digests.txt:",
    "#   name:   the value's name in corpus.rds",
    "#   code:   R code that makes the value (its content; a storage form is in its name)",
    "#   bytes:  the length of the byte stream that the digest feeds",
    sprintf("#   stream: that stream in hex, or \"omitted\" above %d bytes", stream_limit),
    "#   digest: hash() of the value, which is also the digest of the stream",
    "# Written by tools/make-corpus.R; tests/testthat/test-corpus.R checks it against the values.",
    "",
    unlist(blocks))
}

fixtures <- file.path("tests", "testthat", "fixtures")
values_file <- file.path(fixtures, "corpus.rds")
digests_file <- file.path(fixtures, "corpus-digests.txt")
if (file.exists(digests_file)) {
  stored <- readLines(digests_file)
  stored_names <- names(readRDS(values_file))
  kept <- seq_along(stored)
  if (length(corpus) < length(stored) || !identical(names(corpus)[kept], stored_names) ||
      !identical(digests[kept], stored)) {
    stop("The corpus would change stored digests or drop values; it only grows. Nothing written.")
  }
}
text <- corpus_text(corpus, digests)
# Rewrite the stored values only when the corpus grows: an unchanged corpus
# keeps its files byte for byte.
if (!file.exists(digests_file) || length(corpus) > length(readLines(digests_file))) {
  saveRDS(corpus, values_file, version = 3)
  writeLines(digests, digests_file)
}
writeLines(text, file.path(fixtures, "corpus.txt"), useBytes = TRUE)
cat(sprintf("corpus: %d values, %d digests, their code and streams in corpus.txt\n", length(corpus), length(digests)))

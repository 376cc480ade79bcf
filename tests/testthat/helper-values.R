# A seeded generator of random values that hash() accepts. make_value(seed)
# draws everything first and only then builds the value, so that
# make_value(seed, plain = TRUE) holds the same content in another storage:
# compact sequences materialised, deferred strings plain, compact row names
# explicit, attributes set in the reverse order and none outside the six.
utf8_word <- enc2utf8("caf\u00e9")
latin1_word <- iconv(utf8_word, "UTF-8", "latin1")
bytes_word <- local({
  x <- "\xff\xfe"
  Encoding(x) <- "bytes"
  x
})
string_pool <- c("a", "", "NA", NA, utf8_word, latin1_word, bytes_word, "long string with spaces")
double_pool <- c(0, -0, 1.5, -2.25, NA, NaN, -NaN, Inf, -Inf, pi, 1e300, 5e-324)

draw_value <- function(depth) {
  kind <- sample(c("null", "symbol", "logical", "integer", "sequence", "double",
                   "character", "deferred", "raw", "factor", "frame", "list"), 1,
                 prob = c(1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, if (depth < 4) 3 else 0))
  n <- sample(0:6, 1)
  if (kind == "sequence") n <- max(n, 1L)
  draw <- list(kind = kind, n = n)
  draw$content <- switch(kind,
    null = NULL,
    # Symbol names are held in the native encoding, so a non-ASCII name would
    # itself differ between locales.
    symbol = sample(c("x", "a.b", "..."), 1),
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    integer = sample(c(-3:3, NA, .Machine$integer.max), n, replace = TRUE),
    sequence = sample(-1000:1000, 1),
    double = sample(double_pool, n, replace = TRUE),
    character = sample(string_pool, n, replace = TRUE),
    deferred = sample(-50:50, n, replace = TRUE),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    factor = sample(c("lo", "mid", "hi"), max(n, 1), replace = TRUE),
    frame = list(rows = max(n, 1), cols = lapply(1:2, function(i) draw_value(4))),
    list = lapply(seq_len(n), function(i) draw_value(depth + 1))
  )
  draw$attributes <- draw_attributes(kind, n)
  draw
}

draw_attributes <- function(kind, n) {
  if (kind %in% c("null", "symbol", "factor", "frame") || n == 0) return(list())
  attributes <- list()
  if (runif(1) < 0.4) attributes$names <- sample(string_pool[!is.na(string_pool)], n, replace = TRUE)
  if (runif(1) < 0.3) attributes$class <- sample(c("thing", "other"), sample(1:2, 1))
  if (runif(1) < 0.2) attributes$levels <- sample(string_pool, 2)
  if (n %in% c(4, 6) && runif(1) < 0.4) {
    attributes$dim <- c(2L, n %/% 2L)
    if (runif(1) < 0.5) attributes$dimnames <- list(c("r1", "r2"), NULL)
  }
  if (runif(1) < 0.3) attributes$comment <- "ignored"
  if (runif(1) < 0.2) attributes$custom <- list(ignored = TRUE)
  attributes[sample(seq_along(attributes))]
}

build_value <- function(draw, plain) {
  value <- switch(draw$kind,
    null = NULL,
    symbol = as.name(draw$content),
    sequence = {
      compact <- draw$content:(draw$content + draw$n - 1L)
      if (plain) compact[seq_len(draw$n)] else compact
    },
    deferred = if (plain) vapply(draw$content, as.character, "") else as.character(draw$content),
    factor = factor(draw$content, levels = c("lo", "mid", "hi")),
    frame = build_frame(draw$content, plain),
    list = lapply(draw$content, build_value, plain = plain),
    draw$content
  )
  attributes <- draw$attributes
  if (plain) attributes <- rev(attributes[names(attributes) %in% c("names", "class", "levels", "dim", "dimnames")])
  # R accepts dimnames only once dim is set; any other order is free.
  order <- c(setdiff(names(attributes), "dimnames"), intersect(names(attributes), "dimnames"))
  for (name in order) attr(value, name) <- attributes[[name]]
  value
}

build_frame <- function(content, plain) {
  columns <- lapply(content$cols, function(col) {
    value <- build_value(col, plain)
    if (is.atomic(value) && length(value) > 0) rep_len(value, content$rows) else rep_len(1L, content$rows)
  })
  frame <- structure(columns, names = c("p", "q"), class = "data.frame",
                     row.names = c(NA_integer_, -content$rows))
  if (plain) attr(frame, "row.names") <- seq_len(content$rows)
  frame
}

make_value <- function(seed, plain = FALSE) {
  withr::with_seed(seed, build_value(draw_value(0), plain))
}

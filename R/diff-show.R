# How each side of a row is shown: what the digest sees, in the form R
# prints it, and always so that two different values never show alike.

# The two elements at position i of two vectors that the digest sees as
# different. `x` and `y` are the vectors as the digest reads them; `full_x`
# and `full_y` keep their class, so that a Date or a factor element is also
# shown as R prints it: `19723 (2024-01-01)`, `1 (setosa)`.
show_element_pair <- function(x, y, full_x, full_y, i) {
  a <- unname(.subset(x, i))
  b <- unname(.subset(y, i))
  shown <- if (is.double(a)) {
    show_doubles(a, b)
  } else if (is.character(a)) {
    show_strings(a, b)
  } else {
    c(na_text(as.character(a)), na_text(as.character(b)))
  }
  c(with_label(shown[1], full_x, i), with_label(shown[2], full_y, i))
}

na_text <- function(text) if (is.na(text)) "NA" else text

# Fifteen significant digits, or seventeen where fifteen print alike: every
# two doubles that differ for the digest differ in seventeen digits.
show_doubles <- function(a, b) {
  shown <- c(format(a, digits = 15), format(b, digits = 15))
  if (shown[1] == shown[2]) shown <- c(format(a, digits = 17), format(b, digits = 17))
  shown
}

# R's own print of a classed element beside the code that the digest
# reads. A class whose `[` or format() refuses or warns shows the code alone.
with_label <- function(shown, full, i) {
  if (is.null(attr(full, "class", exact = TRUE))) return(shown)
  label <- tryCatch(format(full[i]), error = function(e) NULL, warning = function(w) NULL)
  if (!is.character(label) || length(label) != 1 || is.na(label) || label == shown) return(shown)
  paste0(shown, " (", label, ")")
}

# Strings as R prints them, quoted and escaped. A long pair is cut around
# the first byte where they differ, with its position; a pair that prints
# alike gets its encodings, or else its bytes.
show_strings <- function(a, b) {
  if (is.na(a) || is.na(b)) {
    return(c(if (is.na(a)) "NA" else quote_string(a), if (is.na(b)) "NA" else quote_string(b)))
  }
  shown <- c(quote_string(a), quote_string(b))
  first <- first_differing_byte(a, b)
  if (max(nchar(shown, type = "chars")) > 60) {
    shown <- c(string_excerpt(a, first), string_excerpt(b, first))
  }
  # Combining accents and other characters of no width print alike in
  # different bytes ("\u00e9" against "e\u0301"); pairs that hold any get
  # their bytes too.
  invisible <- nchar(shown, type = "width") < nchar(shown, type = "chars")
  # Two marks (neither "unknown", which only ASCII or native text has) that
  # differ are the cause to show, however the session prints them: a C
  # locale prints the same text as "caf\u00e9" in UTF-8 and as "caf<e9>" in
  # latin1, which looks like two texts.
  marks <- c(Encoding(a), Encoding(b))
  if (marks[1] != marks[2] && all(marks != "unknown")) return(paste0(shown, " (", marks, ")"))
  if (shown[1] != shown[2] && !any(invisible)) return(shown)
  if (marks[1] != marks[2]) return(paste0(shown, " (", marks, ")"))
  paste0(shown, " (bytes ", c(bytes_around(a, first), bytes_around(b, first)), ")")
}

quote_string <- function(s) encodeString(s, quote = "\"")

first_differing_byte <- function(a, b) {
  bytes_a <- charToRaw(a)
  bytes_b <- charToRaw(b)
  common <- seq_len(min(length(bytes_a), length(bytes_b)))
  first <- which(bytes_a[common] != bytes_b[common])[1]
  if (is.na(first)) length(common) + 1 else first
}

# About 32 bytes of a string around byte `at`, widened to whole characters
# of a UTF-8 string.
string_excerpt <- function(s, at) {
  bytes <- charToRaw(s)
  n <- length(bytes)
  if (n == 0) return(quote_string(s))
  from <- max(1, min(at, n) - 16)
  to <- min(n, at + 16)
  utf8 <- Encoding(s) == "UTF-8" || (Encoding(s) == "unknown" && isTRUE(l10n_info()[["UTF-8"]]))
  if (utf8) {
    continues <- function(byte) bitwAnd(as.integer(byte), 0xC0L) == 0x80L
    while (from > 1 && continues(bytes[from])) from <- from - 1
    while (to < n && continues(bytes[to + 1])) to <- to + 1
  }
  piece <- rawToChar(bytes[from:to])
  if (Encoding(s) != "unknown") Encoding(piece) <- Encoding(s)
  paste0(if (from > 1) "...", quote_string(piece), if (to < n) "...",
         " (byte ", format_position(at), " of ", format_position(n), ")")
}

bytes_around <- function(s, at) {
  bytes <- charToRaw(s)
  if (length(bytes) == 0) return("none")
  from <- max(1, min(at, length(bytes)) - 4)
  to <- min(length(bytes), from + 11)
  paste0(if (from > 1) "... ", paste(as.character(bytes[from:to]), collapse = " "),
         if (to < length(bytes)) " ...")
}

# Two vectors of different lengths shown whole, where both fit on one line
# (`"data.frame"` against `c("tbl_df", "tbl", "data.frame")`, or two names
# vectors, so that an inserted key is named); NULL where they do not.
whole_values <- function(x, y) {
  if (!is.atomic(x) || !is.atomic(y) || !small_atomic(x) || !small_atomic(y)) return(NULL)
  shown <- c(one_line(as.vector(x)), one_line(as.vector(y)))
  if (anyNA(shown) || sum(nchar(shown)) > 90) return(NULL)
  shown
}

# A list element small enough to deparse into one short line.
small_part <- function(v) is.null(v) || is.symbol(v) || (is.atomic(v) && small_atomic(v))

small_atomic <- function(v) {
  length(v) <= 20 && (!is.character(v) || sum(nchar(v, type = "bytes"), na.rm = TRUE) <= 200)
}

one_line <- function(value, control = c("keepNA", "keepInteger", "niceNames", "showAttributes")) {
  text <- tryCatch(deparse(value, width.cutoff = 500L, nlines = 2L, control = control),
                   error = function(e) NULL)
  if (length(text) != 1) return(NA_character_)
  text
}

# One short text for a value reported whole: an attribute present on one
# side only, or an attribute that the digest ignores.
describe <- function(value) {
  if (is.null(value)) return("absent")
  if (is.symbol(value) || (is.atomic(value) && small_atomic(value)) ||
      (is.list(value) && length(value) <= 5 && all(vapply(value, small_part, TRUE)))) {
    text <- one_line(value)
    if (!is.na(text) && nchar(text) <= 60) return(text)
  }
  if (is.atomic(value) || is.list(value)) {
    return(sprintf("<%s of length %s>", typeof(value), format_position(length(value))))
  }
  sprintf("<%s>", typeof(value))
}

# Two ignored attributes that are not identical, shown so that they do not
# print alike: doubles with seventeen digits, functions by their code or
# their environment, environments by their address.
describe_pair <- function(x, y) {
  shown <- c(describe(x), describe(y))
  if (shown[1] != shown[2]) return(shown)
  full <- c(full_text(x), full_text(y))
  if (!anyNA(full) && full[1] != full[2]) {
    if (sum(nchar(full)) <= 70) return(full)
    chars <- strsplit(full, "", fixed = TRUE)
    common <- seq_len(min(lengths(chars)))
    first <- which(chars[[1]][common] != chars[[2]][common])[1]
    if (is.na(first)) first <- length(common) + 1
    return(paste(shown, c(text_excerpt(full[1], first), text_excerpt(full[2], first))))
  }
  if (is.function(x) && is.function(y)) {
    return(paste(shown, "in", c(format(environment(x)), format(environment(y)))))
  }
  paste(shown, "(prints alike)")
}

full_text <- function(value) {
  text <- tryCatch(switch(typeof(value),
    closure = paste(deparse(value), collapse = " "),
    environment = format(value),
    paste(deparse(value, width.cutoff = 500L,
                  control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")),
          collapse = " ")
  ), error = function(e) NA_character_)
  if (length(text) != 1) NA_character_ else text
}

text_excerpt <- function(text, at) {
  from <- max(1, at - 16)
  paste0(if (from > 1) "...", substr(text, from, at + 16), if (nchar(text) > at + 16) "...")
}

# Two short vectors of one length, several of whose elements differ, shown
# whole (`attr(x, "dim"): c(2L, 3L) vs c(3L, 2L)`) rather than as a count;
# NULL where they are longer than a few elements, classed (their elements
# are shown with R's print of them), or would print alike where they
# differ: doubles then get seventeen digits, and strings whose encodings
# or invisible characters tell them apart keep their element rows.
short_values <- function(entry, found) {
  x <- entry$x
  y <- entry$y
  if (length(x) > 5 || !is.null(attr(entry$full_x, "class", exact = TRUE)) ||
      !is.null(attr(entry$full_y, "class", exact = TRUE))) {
    return(NULL)
  }
  x <- as.vector(unname(x))
  y <- as.vector(unname(y))
  control <- c("keepNA", "keepInteger", "niceNames", "showAttributes")
  if (is.double(x)) {
    differ <- which(x != y | is.na(x) != is.na(y))
    if (any(format(x[differ], digits = 15) == format(y[differ], digits = 15))) {
      control <- c(control, "digits17")
    }
  } else if (is.character(x)) {
    differ <- which(!same_bytes(x, y))
    plain <- function(s) is.na(s) | (Encoding(s) == "unknown" & !grepl("[^ -~]", s, useBytes = TRUE))
    if (!all(plain(x[differ]) & plain(y[differ]))) return(NULL)
  }
  shown <- c(one_line(x, control), one_line(y, control))
  if (anyNA(shown) || shown[1] == shown[2] || sum(nchar(shown)) > 90) return(NULL)
  shown
}

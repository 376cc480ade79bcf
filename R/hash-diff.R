#' Say where two values differ, as the digest sees them
#'
#' `hash_diff()` explains why two values have different digests: it walks
#' both values the way [hash()] does and reports each place where they part,
#' with R code that selects that place. It answers what [identical()] and
#' [all.equal()] do not: `identical()` also sees the attributes that the
#' digest ignores (and their order, but only with `attrib.as.set = FALSE`),
#' `all.equal()` tolerates `1L` against `1` and small numeric differences,
#' and neither compares strings by their bytes.
#'
#' @section What is reported:
#' Exactly what `hash()` sees: `hash_diff(x, y)` has no row if and only if
#' `hash(x) == hash(y)`. Storage forms (`1:3` against `c(1L, 2L, 3L)`,
#' compact against explicit row names), attribute order, the attributes
#' outside the six, `0` against `-0` and the payload bits of `NA` and `NaN`
#' are never reported, because the digest does not see them.
#'
#' The rows come in the order of the digest's walk: a value's type, then its
#' length, then its elements (list elements each in full), then its hashed
#' attributes in their fixed order `names`, `class`, `row.names`, `levels`,
#' `dim`, `dimnames`. Below a type difference nothing more is reported; below
#' a length difference the elements are not compared, but the attributes
#' are.
#'
#' With `ignored = TRUE`, `hash_diff()` also reports attributes outside the
#' six that differ or are present on one side only (a POSIXct's `tzone`, a
#' difftime's `units`, a time series' `tsp`, the slots of an S4 object built
#' on a basic type), after the hashed attributes of the value that holds
#' them. These rows explain why two different values share a digest, for
#' example why a memoised function returned a cached answer for a new
#' argument; they do not change the digest.
#'
#' @param x,y The two values to compare. A value of a type that `hash()`
#'   refuses, anywhere in either of them (outside the attributes that the
#'   digest ignores), raises the same error as `hash()`.
#' @param max_diffs The most rows to report: a whole number of at least 1.
#' @param ignored Whether to report, too, the attributes that the digest
#'   ignores.
#' @return A data frame of class `dravelkin_diff` with one row per
#'   difference, and the columns
#'   * `path`: R code that selects the differing part when `x` is bound to
#'     either value, such as `x[[2]][7]` or `attr(x[[1]], "class")`;
#'   * `what`: `"type"`, `"length"`, `"element"` (an element of an atomic
#'     vector, or a symbol's name), `"attribute"` (a hashed attribute present
#'     on one side only) or `"ignored attribute"`;
#'   * `x`, `y`: a short description of each side: the types, the lengths,
#'     the elements as R prints them (doubles with as many digits as it takes
#'     to tell them apart, strings with their encoding where only that
#'     differs), or `absent`.
#'
#'   Its attribute `truncated` is `TRUE` when there were more differences
#'   than `max_diffs`. Printing shows one line a difference.
#' @seealso [hash()] for what a digest covers.
#' @export
#' @examples
#' # A column that became double
#' hash_diff(data.frame(n = 1:3), data.frame(n = c(1, 2, 3)))
#'
#' # A changed element deep inside a list, and a class added
#' old <- list(a = 1, b = list(c = "x", d = 1:10))
#' new <- old
#' new$b$d[7] <- 70L
#' class(new) <- "config"
#' hash_diff(old, new)
#'
#' # The same text in two encodings
#' hash_diff("caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"))
#'
#' # Equal digests: the difference lies in an attribute the digest ignores
#' hours <- as.difftime(1, units = "hours")
#' days <- as.difftime(1, units = "days")
#' hash_diff(hours, days)
#' hash_diff(hours, days, ignored = TRUE)
hash_diff <- function(x, y, max_diffs = 10L, ignored = FALSE) {
  if (!is.numeric(max_diffs) || length(max_diffs) != 1 || is.na(max_diffs) ||
      max_diffs < 1 || max_diffs != trunc(max_diffs)) {
    stop("`max_diffs` must be a single whole number of at least 1.", call. = FALSE)
  }
  if (!is.logical(ignored) || length(ignored) != 1 || is.na(ignored)) {
    stop("`ignored` must be TRUE or FALSE.", call. = FALSE)
  }
  # hash() raises its own error for a refused type anywhere in a value. A
  # bare atomic vector holds none, and walking it directly spares the time
  # of two digests of a large vector.
  digests <- c(NA_character_, NA_character_)
  if (!is_bare_atomic(x) || !is_bare_atomic(y)) {
    digests <- c(hash(x), hash(y))
    if (digests[1] == digests[2] && !ignored) {
      return(new_hash_diff(empty_rows(), FALSE, digests[1]))
    }
  }

  found <- walk_differences(x, y, max_diffs + 1, ignored)
  truncated <- nrow(found) > max_diffs
  if (truncated) found <- found[seq_len(max_diffs), , drop = FALSE]
  digest <- NA_character_
  if (!any(found$what != "ignored attribute")) {
    digest <- if (is.na(digests[1])) hash(x) else digests[1]
  }
  new_hash_diff(found, truncated, digest)
}

# ---- The walk -------------------------------------------------------------

hashed_attribute_names <- c("names", "class", "row.names", "levels", "dim", "dimnames")

is_bare_atomic <- function(x) {
  is.atomic(x) && is.null(attributes(x))
}

# Visits both values in the digest's order, with a stack of its own so that
# nesting as deep as hash() accepts needs no deep R recursion. A stack entry
# is a pair of values to compare, or a row that is ready and waits for its
# turn in walk order. Paths live in a table of steps (the parent's row and
# the step's text) and become R code only for the rows that are reported:
# a chain of nested R lists would be walked whole by R at every assignment.
walk_differences <- function(x, y, limit, ignored) {
  step_parent <- 0L
  step_text <- ""
  step_wraps <- FALSE
  # A path is a row of the step table, or a new step below one.
  path_id <- function(path) {
    if (!is.list(path)) return(path)
    id <- length(step_parent) + 1L
    step_parent[id] <<- path$parent
    step_text[id] <<- switch(path$kind,
      element = paste0("[[", path$at, "]]"),
      position = paste0("[", path$at, "]"),
      attribute = paste0(", \"", path$at, "\")")
    )
    step_wraps[id] <<- path$kind == "attribute"
    id
  }
  # attr() wraps the path built so far and [[ ]] and [ ] follow it, so every
  # "attr(" of a path stands at its front: attr(attr(x, "dimnames")[[1]], "names").
  path_code <- function(id) {
    ids <- integer()
    while (id > 1L) {
      ids[length(ids) + 1L] <- id
      id <- step_parent[id]
    }
    ids <- rev(ids)
    paste0(strrep("attr(", sum(step_wraps[ids])), "x", paste(step_text[ids], collapse = ""))
  }
  finish_row <- function(row) {
    row$path <- path_code(path_id(row$path))
    row
  }

  # The stack is an environment: R checks a value put into a list for a
  # cycle through it, which costs the whole depth of a deeply nested value.
  rows <- list()
  stack <- new.env(parent = emptyenv())
  assign("1", pair_entry(x, y, 1L), envir = stack)
  top <- 1L
  while (top > 0L && length(rows) < limit) {
    key <- as.character(top)
    entry <- get(key, envir = stack)
    assign(key, NULL, envir = stack)
    top <- top - 1L
    if (!is.null(entry$row)) {
      rows[[length(rows) + 1L]] <- finish_row(entry$row)
      next
    }
    visit <- compare_pair(entry$x, entry$y, path_id(entry$path), limit - length(rows), ignored)
    rows <- c(rows, lapply(visit$rows, finish_row))
    for (pending in rev(visit$pending)) {
      top <- top + 1L
      assign(as.character(top), pending, envir = stack)
    }
  }
  if (length(rows) == 0) return(empty_rows())
  data.frame(
    path = vapply(rows, `[[`, "", "path"),
    what = vapply(rows, `[[`, "", "what"),
    x = vapply(rows, `[[`, "", "x"),
    y = vapply(rows, `[[`, "", "y"),
    stringsAsFactors = FALSE
  )
}

pair_entry <- function(x, y, path) list(x = x, y = y, path = path)

new_row <- function(path, what, x, y) list(path = path, what = what, x = x, y = y)

# A row that waits on the stack for its turn in walk order.
row_entry <- function(path, what, x, y) list(row = new_row(path, what, x, y))

path_step <- function(path, kind, at) list(parent = path, kind = kind, at = at)

# The rows that x and y give at this path by themselves (type, length,
# elements), and the entries to visit after them, in walk order: list
# elements, then the hashed attributes, then with `ignored` the others.
compare_pair <- function(x, y, path, room, ignored) {
  type_x <- typeof(x)
  type_y <- typeof(y)
  if (!type_x %in% names(type_tags)) hash(x)
  if (!type_y %in% names(type_tags)) hash(y)
  if (type_x != type_y) {
    return(list(rows = list(new_row(path, "type", type_x, type_y)), pending = list()))
  }
  rows <- list()
  pending <- list()
  if (type_x == "symbol") {
    if (!identical(charToRaw(as.character(x)), charToRaw(as.character(y)))) {
      rows <- list(new_row(path, "element", as.character(x), as.character(y)))
    }
  } else if (type_x != "NULL") {
    # The digest reads the vector underneath any class: no length, `[[` or
    # comparison method may answer for it.
    bare_x <- strip_attributes(x)
    bare_y <- strip_attributes(y)
    if (length(bare_x) != length(bare_y)) {
      rows <- list(new_row(path, "length", format(length(bare_x)), format(length(bare_y))))
    } else if (type_x == "list") {
      pending <- differing_elements(bare_x, bare_y, path, ignored)
    } else {
      rows <- element_rows(bare_x, bare_y, path, room)
    }
  }
  list(rows = rows, pending = c(pending, attribute_entries(x, y, path, ignored)))
}

# A value without its attributes. A vector that has none is returned as it
# is, so that plain vectors are never copied.
strip_attributes <- function(x) {
  if (!is.null(attributes(x))) attributes(x) <- NULL
  x
}

# The elements of two lists of one length whose digests differ (or, with
# `ignored`, that are not identical either), as entries to visit. A list of
# one element is visited without the digests, so that a long chain of
# nested lists is not digested again at every level.
differing_elements <- function(x, y, path, ignored) {
  n <- length(x)
  if (n == 0) return(list())
  candidates <- seq_len(n)
  if (n > 1) {
    same <- vapply(x, hash, "") == vapply(y, hash, "")
    if (ignored) same <- same & mapply(identical, x, y, USE.NAMES = FALSE)
    candidates <- which(!same)
  }
  lapply(candidates, function(i) pair_entry(x[[i]], y[[i]], path_step(path, "element", i)))
}

attribute_entries <- function(x, y, path, ignored) {
  entries <- list()
  for (name in hashed_attribute_names) {
    value_x <- attr(x, name, exact = TRUE)
    value_y <- attr(y, name, exact = TRUE)
    if (is.null(value_x) && is.null(value_y)) next
    at <- path_step(path, "attribute", name)
    if (is.null(value_x) || is.null(value_y)) {
      entries[[length(entries) + 1]] <- row_entry(at, "attribute", describe(value_x), describe(value_y))
    } else {
      # Walked without digests first: a chain of attribute values nested in
      # attribute values would otherwise be digested once per level.
      entries[[length(entries) + 1]] <- pair_entry(value_x, value_y, at)
    }
  }
  if (ignored) entries <- c(entries, ignored_attribute_entries(x, y, path))
  entries
}

# Attributes outside the six are described, never digested: their values may
# be of any type, functions and environments included.
ignored_attribute_entries <- function(x, y, path) {
  names_x <- setdiff(names(attributes(x)), hashed_attribute_names)
  names_y <- setdiff(names(attributes(y)), hashed_attribute_names)
  entries <- list()
  for (name in union(names_x, names_y)) {
    value_x <- attr(x, name, exact = TRUE)
    value_y <- attr(y, name, exact = TRUE)
    if (identical(value_x, value_y)) next
    at <- path_step(path, "attribute", name)
    entries[[length(entries) + 1]] <- row_entry(at, "ignored attribute", describe(value_x), describe(value_y))
  }
  entries
}

# ---- Elements of atomic vectors ---------------------------------------------

type_tags <- c("NULL" = 0, symbol = 1, logical = 10, integer = 13, double = 14,
               character = 16, list = 19, raw = 24)

element_rows <- function(x, y, path, room) {
  at <- differing_positions(x, y)
  at <- at[seq_len(min(length(at), room))]
  if (length(at) == 0) return(list())
  shown <- show_elements(x[at], y[at])
  lapply(seq_along(at), function(k) {
    new_row(path_step(path, "position", format(at[k], scientific = FALSE)),
            "element", shown$x[k], shown$y[k])
  })
}

# Positions, in increasing order, where the digest sees different elements
# in two atomic vectors of one type and length: doubles after their
# normalisation (any NA alike, any other NaN alike, -0 as 0), strings by
# their bytes. Both are bare vectors.
differing_positions <- function(x, y) {
  if (is.character(x)) {
    Encoding(x) <- "bytes"
    Encoding(y) <- "bytes"
  }
  # `!=` answers NA where either side is NA; those places are settled below.
  differ <- which(x != y)
  if (is.raw(x) || (!anyNA(x) && !anyNA(y))) return(differ)
  missing <- which(is.na(x) | is.na(y))
  kind <- function(v) if (is.double(v)) is.na(v) + is.nan(v) else as.integer(is.na(v))
  sort(c(differ, missing[kind(x[missing]) != kind(y[missing])]))
}

show_elements <- function(x, y) {
  if (is.double(x)) {
    shown_x <- format_doubles(x, 15)
    shown_y <- format_doubles(y, 15)
    alike <- shown_x == shown_y
    shown_x[alike] <- format_doubles(x[alike], 17)
    shown_y[alike] <- format_doubles(y[alike], 17)
  } else if (is.character(x)) {
    shown_x <- encodeString(x, quote = "\"", na.encode = TRUE)
    shown_y <- encodeString(y, quote = "\"", na.encode = TRUE)
    # The same text in two encodings: say which.
    alike <- shown_x == shown_y & !is.na(x) & !is.na(y)
    shown_x[alike] <- paste0(shown_x[alike], " (", Encoding(x[alike]), ")")
    shown_y[alike] <- paste0(shown_y[alike], " (", Encoding(y[alike]), ")")
  } else {
    shown_x <- as.character(x)
    shown_y <- as.character(y)
  }
  shown_x[is.na(shown_x)] <- "NA"
  shown_y[is.na(shown_y)] <- "NA"
  list(x = shown_x, y = shown_y)
}

format_doubles <- function(v, digits) {
  vapply(v, function(e) format(e, digits = digits), "", USE.NAMES = FALSE)
}

# One short line for a value that is reported whole.
describe <- function(value) {
  if (is.null(value)) return("absent")
  if (is.atomic(value) || is.list(value) || is.symbol(value)) {
    text <- paste(deparse(value, width.cutoff = 500L, nlines = 2L), collapse = " ")
    if (nchar(text) <= 60) return(text)
    return(sprintf("<%s of length %s>", typeof(value), format(length(value))))
  }
  sprintf("<%s>", typeof(value))
}

# ---- The result -------------------------------------------------------------

empty_rows <- function() {
  data.frame(path = character(), what = character(), x = character(), y = character(),
             stringsAsFactors = FALSE)
}

new_hash_diff <- function(rows, truncated, digest) {
  rownames(rows) <- NULL
  structure(rows, class = c("dravelkin_diff", "data.frame"), truncated = truncated,
            digest = digest)
}

#' @export
print.dravelkin_diff <- function(x, ...) {
  digest <- attr(x, "digest")
  if (nrow(x) == 0) {
    cat("No difference: both digest to ", digest, "\n", sep = "")
    return(invisible(x))
  }
  if (!is.na(digest)) {
    cat("Both digest to ", digest, "; they differ only where the digest does not look:\n", sep = "")
  }
  label <- c(type = "type ", length = "length ", element = "", attribute = "",
             "ignored attribute" = "")[x$what]
  note <- ifelse(x$what == "ignored attribute", " (not digested)", "")
  cat(paste0(x$path, ": ", label, x$x, " vs ", x$y, note), sep = "\n")
  if (isTRUE(attr(x, "truncated"))) {
    cat(sprintf("Showing the first %d differences; there are more (see `max_diffs`).\n", nrow(x)))
  }
  invisible(x)
}

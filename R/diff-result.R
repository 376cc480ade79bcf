# The result of hash_diff(): a data frame with one row a place, and the
# digest of both values when they share one. A selection of its rows
# (`diff[diff$what == "type", ]`) loses that attribute and prints without a
# digest line, since it no longer says anything about the two values.

new_row <- function(path, what, x, y, differing = NA_real_, elements = NA_real_, first = NA_character_) {
  list(path = path, what = what, x = x, y = y, differing = differing, elements = elements, first = first)
}

# Built as a list with the data frame's attributes: data.frame() checks
# and converts its columns at a cost of a millisecond, more than the whole
# walk of a small value.
new_hash_diff <- function(rows, truncated, digest, unseen = character(), refused = FALSE) {
  column <- function(name, type) vapply(rows, function(row) row[[name]], type, USE.NAMES = FALSE)
  structure(
    list(path = column("path", ""), what = column("what", ""), x = column("x", ""), y = column("y", ""),
         differing = column("differing", 0), elements = column("elements", 0),
         first = column("first", "")),
    class = c("dravelkin_diff", "data.frame"), row.names = .set_row_names(length(rows)),
    truncated = truncated, digest = digest, unseen = unseen, refused = refused
  )
}

# A selection of rows keeps the class, for printing, but not what the whole
# result knew about the two values.
#' @export
`[.dravelkin_diff` <- function(x, ...) {
  selected <- NextMethod()
  if (inherits(selected, "dravelkin_diff")) {
    attr(selected, "digest") <- NULL
    attr(selected, "truncated") <- NULL
    attr(selected, "unseen") <- NULL
    attr(selected, "refused") <- NULL
  }
  selected
}

#' @export
print.dravelkin_diff <- function(x, ...) {
  digest <- attr(x, "digest", exact = TRUE)
  unseen <- attr(x, "unseen", exact = TRUE)
  hashed <- x$what != "ignored attribute"
  shared <- !is.null(digest) && !is.na(digest)
  if (nrow(x) == 0) {
    if (!shared) {
      cat("No rows.\n")
    } else if (length(unseen) == 0) {
      cat("No difference: both digest to ", digest, "\n", sep = "")
    } else {
      cat("Both digest to ", digest, ", but the values differ in attributes that the digest ",
          "does not see, at:\n", sep = "")
      cat(unseen_lines(unseen), sep = "\n")
    }
    return(invisible(x))
  }
  if (shared) {
    cat("Both digest to ", digest, if (any(hashed)) {
      paste0(", yet they differ where the digest looks: two different values that share a digest, ",
             "since the byte stream does not mark where a value's attributes end ",
             "(see `?\"digest-format\"`):\n")
    } else {
      "; they differ only where the digest does not look:\n"
    }, sep = "")
  } else if (isTRUE(attr(x, "refused", exact = TRUE))) {
    cat("hash() refuses the parts marked \"not digested\"; the rest is compared as the digest reads it:\n")
  }
  cat(row_lines(x), sep = "\n")
  if (isTRUE(attr(x, "truncated", exact = TRUE))) {
    cat(if (nrow(x) == 1) "Showing the first difference" else sprintf("Showing the first %d differences", nrow(x)),
        "; there are more (see `max_diffs`).\n", sep = "")
  }
  if (length(unseen) > 0) {
    cat("They also differ in attributes that the digest does not see, at:\n")
    cat(unseen_lines(unseen), sep = "\n")
  }
  invisible(x)
}

# The places of ignored attributes that differ, for a result made without
# `ignored = TRUE`, and where to see their rows.
unseen_lines <- function(paths) {
  shown <- paths[seq_len(min(length(paths), 10))]
  c(paste0("  ", shown),
    if (length(paths) > length(shown)) sprintf("  and %d more", length(paths) - length(shown)),
    "`ignored = TRUE` shows how they differ.")
}

row_lines <- function(rows) {
  count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
  vapply(seq_len(nrow(rows)), function(i) {
    row <- rows[i, , drop = FALSE]
    sides <- paste(row$x, "vs", row$y)
    paste0(row$path, ": ", switch(row$what,
      type = paste("type", sides),
      length = paste("length", sides),
      elements = sprintf("%s of %s elements differ; first %s: %s", count(row$differing),
                         count(row$elements), row$first, sides),
      "ignored attribute" = paste(sides, "(not digested)"),
      refused = paste("type", sides, "(not digested)"),
      sides
    ))
  }, "")
}

# The result of hash_diff(): a data frame with one row a place, and the
# digest of both values when they share one. A selection of its rows
# (`diff[diff$what == "type", ]`) loses that attribute and prints without a
# digest line, since it no longer says anything about the two values.

new_row <- function(path, what, x, y, differing = NA_real_, elements = NA_real_, first = NA_character_,
                    identical = NA) {
  list(path = path, what = what, x = x, y = y, differing = differing, elements = elements, first = first,
       identical = identical)
}

# Built as a list with the data frame's attributes: data.frame() checks
# and converts its columns at a cost of a millisecond, more than the whole
# walk of a small value.
new_hash_diff <- function(rows, truncated, digest, unseen = character(), refused = FALSE, alike = FALSE,
                          summary = NULL) {
  column <- function(name, type) vapply(rows, function(row) row[[name]], type, USE.NAMES = FALSE)
  structure(
    list(path = column("path", ""), what = column("what", ""), x = column("x", ""), y = column("y", ""),
         differing = column("differing", 0), elements = column("elements", 0),
         first = column("first", ""), identical = column("identical", NA)),
    class = c("dravelkin_diff", "data.frame"), row.names = .set_row_names(length(rows)),
    truncated = truncated, digest = digest, unseen = unseen, refused = refused, identical = alike,
    summary = summary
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
    attr(selected, "identical") <- NULL
    attr(selected, "summary") <- NULL
  }
  selected
}

#' @export
print.dravelkin_diff <- function(x, ...) {
  depth <- attr(x, "summary", exact = TRUE)
  if (!is.null(depth)) return(print_summary_comparison(x, depth))
  digest <- attr(x, "digest", exact = TRUE)
  unseen <- attr(x, "unseen", exact = TRUE)
  alike <- isTRUE(attr(x, "identical", exact = TRUE))
  hashed <- !x$what %in% unseen_kinds
  shared <- !is.null(digest) && !is.na(digest)
  if (nrow(x) == 0) {
    if (!shared) {
      cat("No rows.\n")
    } else if (alike) {
      cat("No difference: both digest to ", digest, "\n", sep = "")
    } else if (length(unseen) > 0) {
      cat("Both digest to ", digest, ", but the values differ ", unseen_phrase(names(unseen)),
          ", at:\n", sep = "")
      cat(unseen_lines(unseen), sep = "\n")
    } else {
      # Nothing that the walk looks at differs, yet identical() says that
      # the values do: never call them alike.
      cat("Both digest to ", digest, ", but identical() finds the values different ",
          "in a place that hash_diff() does not name.\n", sep = "")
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
    if (alike) {
      cat("No difference: the values are identical, but hash() refuses the parts marked ",
          "\"not digested\", so they have no digest:\n", sep = "")
    } else {
      cat("hash() refuses the parts marked \"not digested\"; the rest is compared as the digest reads it:\n")
    }
  }
  cat(row_lines(x), sep = "\n")
  if (isTRUE(attr(x, "truncated", exact = TRUE))) {
    cat(if (nrow(x) == 1) "Showing the first difference" else sprintf("Showing the first %d differences", nrow(x)),
        "; there are more (see `max_diffs`).\n", sep = "")
  }
  if (length(unseen) > 0) {
    cat("They also differ ", unseen_phrase(names(unseen)), ", at:\n", sep = "")
    cat(unseen_lines(unseen), sep = "\n")
  }
  invisible(x)
}

# A comparison with a summary knows only the digests where the summary
# stops, and nothing of what the digest leaves out.
print_summary_comparison <- function(x, depth) {
  if (nrow(x) == 0) {
    cat("No difference: both digest to ", attr(x, "digest", exact = TRUE), ". A summary holds digests, ",
        "not the value: it cannot see what the digest leaves out (attributes outside the six, ",
        "encoding marks).\n", sep = "")
    return(invisible(x))
  }
  cat("The value differs from the summary (depth ", depth, ")",
      if (isTRUE(attr(x, "refused", exact = TRUE))) ", and hash() refuses the parts marked \"not digested\"",
      ":\n", sep = "")
  cat(row_lines(x), sep = "\n")
  if (isTRUE(attr(x, "truncated", exact = TRUE))) {
    cat(if (nrow(x) == 1) "Showing the first difference" else sprintf("Showing the first %d differences", nrow(x)),
        "; there are more (see `max_diffs`).\n", sep = "")
  }
  if (any(x$what == "deeper")) {
    cat(sprintf("The summary goes no deeper than depth %d: `hash_summary(x, depth = %d)` would say more there.\n",
                depth, depth + 1L))
  }
  invisible(x)
}

# The kinds of rows for what the digest does not see.
unseen_kinds <- c("ignored attribute", "encoding")

unseen_phrase <- function(kinds) {
  attributes <- "ignored attribute" %in% kinds
  marks <- "encoding" %in% kinds
  if (attributes && marks) {
    "in attributes and in encoding marks that the digest does not see"
  } else if (marks) {
    "in encoding marks over the same bytes, which the digest does not see"
  } else {
    "in attributes that the digest does not see"
  }
}

# The places of what the digest does not see that differ, for a result
# made without `ignored = TRUE`, and where to see their rows.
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
      encoding = if (row$what == "encoding" && !is.na(row$differing)) {
        sprintf("%s of %s elements differ in their encoding marks alone, over the same bytes; first %s: %s (not digested)",
                count(row$differing), count(row$elements), row$first, sides)
      } else {
        paste(sides, "(the same bytes; not digested)")
      },
      digest = if (!is.na(row$elements)) {
        paste0("its elements differ, digest ", sides, " (a summary holds no elements)")
      } else {
        paste0("digest ", sides, " (the summary holds its digest only)")
      },
      deeper = paste0("digest ", sides, " (the summary goes no deeper)"),
      refused = paste0("type ", sides, if (isTRUE(row$identical)) " (not digested, identical)"
                       else " (not digested, differ)"),
      sides
    ))
  }, "")
}

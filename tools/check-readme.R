# Runs the R blocks of README.md in one R session, in order, and compares
# what each top-level expression prints with the `#>` lines written after it.
# Run from the package root, against an installed dravelkin:
#   Rscript tools/check-readme.R [README.md]
# Exits non-zero on the first block that differs, naming the block and the
# README line. It runs in a UTF-8 character type whatever the session's
# locale, since README shows what a UTF-8 session prints.
#
# Which blocks run:
# * blocks fenced ```r run; ```sh blocks and plain ``` blocks (printed
#   output) never do;
# * an R block whose first line is the comment "# not run" is shown to the
#   reader but not run (none is marked so today);
# * an expression followed by no `#>` line still runs and must not fail,
#   but what it prints is not compared: the README may leave out output
#   that it does not discuss.
#
# Output is what R's console shows: printed values, cat() and message()
# text, errors as try() formats them (which is how the console prints them),
# and warnings. Trailing spaces are not compared; editors strip them.


# The checker's own functions live in a local environment, so that the
# README's code, run in the global environment, cannot overwrite them.
local({
  readme_r_blocks <- function(lines) {
    fences <- grep("^```", lines)
    if (length(fences) %% 2 != 0) stop("README has an unclosed ``` block", call. = FALSE)
    opens <- fences[c(TRUE, FALSE)]
    closes <- fences[c(FALSE, TRUE)]
    language <- tolower(trimws(sub("^```", "", lines[opens])))
    blocks <- lapply(seq_along(opens), function(i) {
      first <- opens[i] + 1L
      last <- closes[i] - 1L
      list(first_line = first, code = if (last >= first) lines[first:last] else character())
    })
    blocks <- blocks[language == "r"]
    runs <- vapply(blocks, function(block) {
      length(block$code) == 0 || !grepl("^#\\s*not run\\b", block$code[1])
    }, NA)
    blocks[runs]
  }

  # The `#>` lines after each top-level expression of a block, up to the next
  # expression, with their README line numbers.
  expected_output <- function(block, expressions) {
    spans <- vapply(attr(expressions, "srcref"), function(ref) c(ref[1], ref[3]), c(0L, 0L))
    n <- length(expressions)
    lapply(seq_len(n), function(i) {
      from <- spans[2, i] + 1L
      to <- if (i < n) spans[1, i + 1L] - 1L else length(block$code)
      rows <- if (to >= from) from:to else integer()
      rows <- rows[grepl("^#>", block$code[rows])]
      list(
        text = sub("^#> ?", "", block$code[rows]),
        readme_line = block$first_line + rows - 1L
      )
    })
  }

  format_error <- function(e) {
    # try() formats an error as the console does: the call, then the
    # message on the same line or, when long, on the next one.
    strsplit(try(stop(e), silent = TRUE), "\n")[[1]]
  }

  format_warnings <- function(warnings) {
    if (length(warnings) == 0) return(character())
    texts <- vapply(warnings, function(w) {
      call <- conditionCall(w)
      if (is.null(call)) conditionMessage(w)
      else paste0("In ", deparse(call, nlines = 1L), " : ", conditionMessage(w))
    }, "")
    if (length(texts) == 1) return(c("Warning message:", strsplit(texts, "\n")[[1]]))
    c("Warning messages:", unlist(strsplit(paste0(seq_along(texts), ": ", texts), "\n")))
  }

  # Evaluates one expression at top level and returns what the console would
  # show, and whether it failed.
  run_expression <- function(expression) {
    failure <- NULL
    warnings <- list()
    shown <- utils::capture.output({
      failure <- tryCatch(
        withCallingHandlers(
          {
            result <- withVisible(eval(expression, globalenv()))
            if (result$visible) print(result$value)
            NULL
          },
          warning = function(w) {
            warnings[[length(warnings) + 1L]] <<- w
            invokeRestart("muffleWarning")
          },
          message = function(m) {
            cat(conditionMessage(m))
            invokeRestart("muffleMessage")
          }
        ),
        error = function(e) e
      )
    })
    if (!is.null(failure)) shown <- c(shown, format_error(failure))
    list(text = c(shown, format_warnings(warnings)), failed = !is.null(failure))
  }

  # The first difference between what was shown and what the README says, as
  # a sentence, or NULL.
  first_difference <- function(actual, expected) {
    trim <- function(x) sub("[[:space:]]+$", "", x)
    actual <- trim(actual)
    wanted <- trim(expected$text)
    for (i in seq_len(max(length(actual), length(wanted)))) {
      if (i > length(wanted)) {
        return(sprintf("line %d: R also printed: %s", expected$readme_line[length(wanted)], actual[i]))
      }
      if (i > length(actual)) {
        return(sprintf("line %d: R printed nothing more; README says: %s", expected$readme_line[i], wanted[i]))
      }
      if (!identical(actual[i], wanted[i])) {
        return(sprintf("line %d:\n  README says: %s\n  R printed:   %s", expected$readme_line[i], wanted[i], actual[i]))
      }
    }
    NULL
  }

  check_readme <- function(path) {
    blocks <- readme_r_blocks(readLines(path, encoding = "UTF-8"))
    compared <- 0L
    for (b in seq_along(blocks)) {
      block <- blocks[[b]]
      where <- sprintf("%s, R block %d (from line %d)", path, b, block$first_line)
      expressions <- parse(text = block$code, keep.source = TRUE, encoding = "UTF-8")
      expected <- expected_output(block, expressions)
      for (i in seq_along(expressions)) {
        shown <- run_expression(expressions[[i]])
        if (length(expected[[i]]$text) == 0) {
          if (shown$failed) {
            stop(where, ": an expression with no `#>` line failed:\n",
                 paste(shown$text, collapse = "\n"), call. = FALSE)
          }
          next
        }
        compared <- compared + 1L
        difference <- first_difference(shown$text, expected[[i]])
        if (!is.null(difference)) stop(where, ", ", difference, call. = FALSE)
      }
    }
    cat(sprintf("%s: %d R blocks run, the output of %d expressions as shown\n",
                path, length(blocks), compared))
  }

  # README shows what a UTF-8 session prints; a C locale would print its
  # accented examples as escapes. Run in a UTF-8 character type where the
  # machine has one, whatever the session started with.
  use_utf8 <- function() {
    if (isTRUE(l10n_info()[["UTF-8"]])) return(invisible())
    for (name in c("C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8")) {
      if (suppressWarnings(nzchar(Sys.setlocale("LC_CTYPE", name)))) return(invisible())
    }
    stop("README's output is a UTF-8 session's, and this machine has no UTF-8 locale", call. = FALSE)
  }

  use_utf8()
  args <- commandArgs(trailingOnly = TRUE)
  check_readme(if (length(args) > 0) args[1] else "README.md")
})

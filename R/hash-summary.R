#' A small summary of a value, to explain a cache miss later
#'
#' `hash_summary()` keeps what [hash_diff()] needs to say where a new value
#' differs from this one once this one is gone: the digest of the whole,
#' exactly `hash(x)`, and the digests of its parts down to `depth` levels.
#' Store it beside a cache entry (it is an ordinary R object, for
#' [saveRDS()] or any cache); when a new value misses the cache,
#' `hash_diff(summary, new_value)` names the parts that changed.
#'
#' @section What a summary holds:
#' At each level down to `depth`, for each value: the digests of its
#' hashed attributes, with its `names` and `class` kept whole (they name
#' its parts and show a changed class), and for a list (a data frame among
#' them) the type, length and digest of each element. No element's value
#' is kept. `depth = 0` keeps the whole digest, the type and the length
#' alone; `depth = 1` adds the parts of the value itself (a data frame's
#' columns, a list's elements, the attributes); `depth = 2` the parts of
#' those, and so on. An atomic vector's only parts are its attributes:
#' which of its elements changed is beyond any summary.
#'
#' The number of parts, not the size of the value, sets the size: a summary
#' of `mtcars` at depth 1 takes 913 bytes as [serialize()] writes it and
#' 555 bytes in a file written by [saveRDS()], and each further element
#' adds 21 bytes (its digest's 16, its type and its length) and its name.
#'
#' @section Cost:
#' A summary digests the whole value once, and once more the parts of each
#' level that it reaches: about one more pass over the value per level. At
#' depth 1 a data frame of 8 columns of 10^6 doubles took 2.04 to 2.07 times
#' one [hash()] of it (on an AMD EPYC of family 25, model 1, on the default threads). Each
#' part adds about 2.5 microseconds of R's own work, so a value of many
#' small parts costs more than its bytes say: 83 microseconds for mtcars,
#' against 4.5 for its digest, and 0.38 s for a list of 10^5
#' numbers, against 0.003 s. The package's benchmark (`bench/run.R` in
#' its sources) times both.
#'
#' @section Comparing:
#' `hash_diff(summary, new_value)` reports, in [hash_diff()]'s order and
#' with its paths, each part that the summary reaches and whose digest
#' changed: a changed type or length, an attribute added or dropped, a
#' changed `names` or `class` (element by element, as `hash_diff()` shows
#' two values), another hashed attribute whose digest changed, and each
#' list element whose digest changed, walked down as far as the summary
#' goes. Where the summary holds nothing below a changed part, the row
#' gives both digests and says why: "the summary goes no deeper" where a
#' deeper summary would say more, "the summary holds its digest only" for
#' an attribute other than the names and the class, and "its elements
#' differ" for a vector whose type, length and attributes did not change.
#'
#' "No difference" is printed where the whole digests agree, with the
#' reminder that a summary cannot see what the digest leaves out
#' (attributes outside the six, encoding marks): only the old value itself
#' could show those.
#'
#' @param x The value to summarise: any value that [hash()] accepts; any
#'   other raises `hash()`'s error.
#' @param depth How many levels of parts to summarise below the value: a
#'   whole number from 0 to 100.
#' @return An object of class `dravelkin_summary`, a list with [format()]
#'   and [print()] methods; its element `digest` is `hash(x)`. Its other
#'   fields are the package's own, read by `hash_diff()`.
#' @seealso [hash_diff()], which compares a summary with a new value.
#' @export
#' @examples
#' kept <- hash_summary(mtcars)
#' kept
#' identical(kept$digest, hash(mtcars))
#'
#' # Later, with mtcars itself gone: one column changed
#' changed <- mtcars
#' changed$hp <- changed$hp + 1
#' hash_diff(kept, changed)
#'
#' # A renamed column, against a summary that went through a file
#' path <- tempfile(fileext = ".rds")
#' saveRDS(kept, path)
#' renamed <- mtcars
#' names(renamed)[2] <- "cylinders"
#' hash_diff(readRDS(path), renamed)
#' unlink(path)
#'
#' # Deeper than the summary reaches
#' config <- list(db = list(host = "db.local", port = 5432L), debug = FALSE)
#' moved <- config
#' moved$db$port <- 5433L
#' hash_diff(hash_summary(config, depth = 1), moved)
#' hash_diff(hash_summary(config, depth = 2), moved)
hash_summary <- function(x, depth = 1L) {
  if (!is.numeric(depth) || length(depth) != 1 || is.na(depth) || depth < 0 || depth > max_summary_depth ||
      depth != trunc(depth) || !is.null(attributes(depth))) {
    stop(sprintf("`depth` must be a whole number from 0 to %d, not %s.", max_summary_depth,
                 describe_argument(depth)))
  }
  digest <- hash(x)
  bare <- unclass(x)
  structure(list(
    format = summary_format, digest = digest, depth = as.integer(depth),
    type = typeof(x), length = length(bare),
    parts = if (depth > 0) summarise_parts(x, bare, depth)
  ), class = "dravelkin_summary")
}

# A summary is made and compared by recursion, one level at a time: 100
# levels stay far from R's limits on nested calls, and reach deeper than
# the data whose changes a summary explains.
max_summary_depth <- 100L

# The layout of a summary's fields, for summaries stored by one version of
# the package and read by a later one.
summary_format <- 1L

# The parts of one value, one level: its hashed attributes (the names and
# the class kept whole, the others as digests) and, for a list, the type,
# length and digest of each element, with the parts of each element below
# it while levels remain. NULL where the value has no parts.
summarise_parts <- function(x, bare, levels) {
  parts <- list()
  for (name in hashed_attribute_names) {
    value <- attr(x, name, exact = TRUE)
    if (is.null(value)) next
    if (name %in% kept_attribute_names) {
      parts[[name]] <- value
    } else {
      parts$attributes <- c(parts$attributes, structure(native_digest(value), names = name))
    }
  }
  if (is.list(bare) && length(bare) > 0) {
    # hash(x) has accepted every part, so no digest of one fails.
    parts$digests <- digest_bytes(vapply(bare, native_digest, "", USE.NAMES = FALSE))
    parts$types <- as.raw(match(vapply(bare, typeof, "", USE.NAMES = FALSE), summary_types))
    # The lengths that the digest reads: lengths() calls a class's length
    # method (a POSIXlt's counts its times), so classed elements are
    # measured without their class.
    lengths <- lengths(bare, use.names = FALSE)
    classed <- which(vapply(bare, is.object, NA, USE.NAMES = FALSE))
    lengths[classed] <- vapply(bare[classed], function(element) length(unclass(element)), 0)
    parts$lengths <- if (all(lengths <= .Machine$integer.max)) as.integer(lengths) else lengths
    if (levels > 1) {
      below <- lapply(bare, function(element) summarise_parts(element, unclass(element), levels - 1))
      if (!all(vapply(below, is.null, NA))) parts$below <- unname(below)
    }
  }
  if (length(parts) == 0) NULL else parts
}

# The digests of a summary's parts are kept as their 16 bytes, one after
# the other, where their text would take 40 bytes each in serialize()'s
# stream, and their types as a position in this table. The table's order
# is part of the summary's format.
summary_types <- c("NULL", "symbol", "logical", "integer", "double", "character", "list", "raw")

hex_values <- local({
  values <- rep(NA_integer_, 128)
  values[as.integer(charToRaw("0123456789abcdef"))] <- 0:15
  values
})

# Converted 4,096 digests at a time: the text of many at once, and its
# integers, would take twenty times the bytes of the result.
digest_bytes <- function(digests) {
  n <- length(digests)
  if (n > 4096) {
    starts <- seq(1, n, by = 4096)
    return(unlist(lapply(starts, function(start) digest_bytes(digests[start:min(n, start + 4095)])),
                  use.names = FALSE))
  }
  if (n == 0) return(raw())
  nibbles <- hex_values[as.integer(charToRaw(paste(digests, collapse = "")))]
  as.raw(nibbles[c(TRUE, FALSE)] * 16L + nibbles[c(FALSE, TRUE)])
}

# The first `n` characters of the digest of part i.
digest_text <- function(bytes, i, n = 32) {
  substr(paste(sprintf("%02x", as.integer(bytes[(i - 1) * 16 + 1:16])), collapse = ""), 1, n)
}

# Attributes kept whole rather than as digests: the names name the parts,
# and a changed class is among the commonest causes of a miss.
kept_attribute_names <- c("names", "class")

#' @export
format.dravelkin_summary <- function(x, ...) {
  check_summary(x)
  parts <- x$parts
  class <- parts$class
  counts <- c(elements = length(parts$types),
              attributes = length(intersect(names(parts), kept_attribute_names)) + length(parts$attributes))
  counts <- counts[counts > 0]
  c(sprintf("<dravelkin_summary of depth %d> %s", x$depth, x$digest),
    paste0("A ", x$type, " of length ", format_position(x$length),
           if (!is.null(class)) paste0(", class ", paste(encodeString(class, quote = "\""), collapse = " ")),
           if (length(counts)) paste0("; its parts: ", paste(counts, names(counts), collapse = " and "))))
}

#' @export
print.dravelkin_summary <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

check_summary <- function(summary) {
  fields <- c("format", "digest", "depth", "type", "length", "parts")
  if (!is.list(summary) || !all(fields %in% names(summary)) || !identical(summary$format, summary_format)) {
    stop("This is not a summary made by hash_summary() in this version of dravelkin.", call. = FALSE)
  }
}

# ---- Comparing a summary with a value -------------------------------------------

# hash_diff(summary, y): the rows where y differs from the value that the
# summary was made of, as far as the summary reaches, in hash_diff()'s
# order.
summary_differences <- function(summary, y, max_diffs, ignored, call) {
  if (!inherits(summary, "dravelkin_summary")) {
    stop("hash_diff() takes a summary first: `hash_diff(summary, new_value)`.", call. = FALSE)
  }
  if (inherits(y, "dravelkin_summary")) {
    stop("hash_diff() compares a summary with a value, not with another summary, ",
         "which holds too little to compare: compare their digests, `a$digest == b$digest`.", call. = FALSE)
  }
  if (ignored) {
    stop("`ignored = TRUE` needs both values: a summary holds no attribute outside the six.", call. = FALSE)
  }
  check_summary(summary)
  digest <- digest_for(y, call)
  if (!is.na(digest) && digest == summary$digest) {
    return(new_hash_diff(list(), FALSE, digest, summary = summary$depth))
  }
  walk <- new_summary_walk(max_diffs + 1)
  walk$compare(summary$type, summary$length, summary$digest, summary$parts, y, 1L, summary$depth)
  rows <- walk$rows()
  truncated <- length(rows) > max_diffs
  new_hash_diff(rows[seq_len(min(length(rows), max_diffs))], truncated, NA_character_,
                refused = is.na(digest), summary = summary$depth)
}

# A walk that compares the parts kept in a summary with a value, level by
# level, and collects rows up to `limit`. Recursion is bounded by the
# summary's depth.
new_summary_walk <- function(limit) {
  paths <- new_path_table()
  rows <- list()
  add_row <- function(row) {
    if (length(rows) < limit) rows[[length(rows) + 1L]] <<- row
  }
  full <- function() length(rows) >= limit

  # One value against the type, length and digest kept for it, and its
  # parts (NULL below the summary's depth, or where it had none).
  compare <- function(kept_type, kept_length, kept_digest, parts, y, at, levels) {
    before <- length(rows)
    type_y <- typeof(y)
    path <- paths$code(at)
    if (!type_y %in% hashed_types) {
      return(add_row(new_row(path, "refused", kept_type, type_y, identical = FALSE)))
    }
    if (type_y != kept_type) {
      add_row(new_row(path, "type", kept_type, type_y))
      if (levels > 0) compare_kept(parts$class, attr(y, "class", exact = TRUE), "class", y, at)
      return(invisible())
    }
    bare_y <- unclass(y)
    same_length <- length(bare_y) == kept_length
    if (!same_length) {
      add_row(new_row(path, "length", format_position(kept_length), format_position(length(bare_y))))
    }
    if (levels == 0) {
      if (same_length) add_row(digest_row(path, "deeper", kept_digest, y))
      return(invisible())
    }
    compare_attributes(parts, y, at)
    if (same_length && is.list(bare_y) && length(bare_y) > 0) compare_elements(parts, y, bare_y, at, levels)
    # Type, length and attributes agree and no element is named: an atomic
    # vector's elements, of which the summary holds none.
    if (length(rows) == before) {
      row <- digest_row(path, "digest", kept_digest, y)
      if (is.atomic(bare_y)) row$elements <- length(bare_y)
      add_row(row)
    }
  }

  compare_attributes <- function(parts, y, at) {
    # The path needs `exact = TRUE` where another attribute of the new
    # value starts with this name.
    all_names <- as.character(names(attributes(y)))
    for (name in hashed_attribute_names) {
      if (full()) return()
      value_y <- attr(y, name, exact = TRUE)
      if (name %in% kept_attribute_names) {
        compare_kept(parts[[name]], value_y, name, y, at)
        next
      }
      kept <- if (name %in% names(parts$attributes)) parts$attributes[[name]]
      if (is.null(kept) && is.null(value_y)) next
      attribute_at <- paths$add(at, attribute_step(name, all_names))
      path <- paths$code(attribute_at)
      if (is.null(kept)) {
        add_row(new_row(path, "attribute", "absent", describe(value_y)))
      } else if (is.null(value_y)) {
        add_row(new_row(path, "attribute", "present", "absent"))
      } else if (!identical(tryCatch(native_digest(value_y), error = function(e) NA_character_), kept)) {
        add_row(digest_row(path, "digest", kept, value_y))
      }
    }
  }

  # The names and the class are kept whole: they are compared as hash_diff()
  # compares two values, and its rows are moved below the attribute's path.
  compare_kept <- function(kept, value_y, name, y, at) {
    if (is.null(kept) && is.null(value_y)) return()
    path <- paths$code(paths$add(at, attribute_step(name, as.character(names(attributes(y))))))
    if (is.null(kept) || is.null(value_y)) {
      return(add_row(new_row(path, "attribute", describe(kept), describe(value_y))))
    }
    if (identical(native_digest(kept), native_digest(value_y))) return()
    for (row in walk_differences(kept, value_y, limit - length(rows))$hashed) {
      row$path <- below_path(row$path, path)
      if (!is.na(row$first)) row$first <- below_path(row$first, path)
      add_row(row)
    }
  }

  compare_elements <- function(parts, y, bare_y, at, levels) {
    digests_y <- element_digests(bare_y)
    refused <- is.na(digests_y)
    digests_y[refused] <- strrep("0", 32)
    unequal <- matrix(digest_bytes(digests_y) != parts$digests, nrow = 16)
    changed <- which(refused | colSums(unequal) > 0)
    if (length(changed) == 0) return()
    kept_names <- structure(vector("list", length(bare_y)), names = parts$names)
    names <- element_names(kept_names, y, changed)
    for (k in seq_along(changed)) {
      if (full()) return()
      i <- changed[k]
      element_at <- paths$add(at, list_element_step(y, y, i, names[[k]]))
      compare(summary_types[as.integer(parts$types[i])], parts$lengths[i], digest_text(parts$digests, i),
              parts$below[[i]], bare_y[[i]], element_at, levels - 1)
    }
  }

  list(compare = compare, rows = function() rows)
}

# A row for a part whose digest changed and below which the summary holds
# nothing more: the first eight characters of each digest.
digest_row <- function(path, what, kept, value) {
  new_digest <- tryCatch(native_digest(value), error = function(e) NA_character_)
  new_row(path, what, substr(kept, 1, 8), if (is.na(new_digest)) "none" else substr(new_digest, 1, 8))
}

# A path that hash_diff() reported for a value on its own (`x`, `x[3]`,
# `unclass(x)[3]`), moved below the place where that value sits: no step's
# prefix holds an `x`, so the first one is the value itself.
below_path <- function(path, at) {
  root <- regexpr("x", path, fixed = TRUE)
  paste0(substr(path, 1, root - 1), at, substring(path, root + 1))
}

# The walk of hash_diff(): both values side by side, in an order that puts
# the cause of a miss first. At each value: its type (nothing more below a
# type difference), its length, its hashed attributes in the digest's order
# (each walked whole), and then its elements: one row for all the elements
# of a vector, or each differing list element walked in turn. Rows for
# ignored attributes are kept apart and follow every other row.
#
# The walk keeps a stack of its own, so that nesting as deep as hash()
# accepts needs no deep R recursion. An entry is a pair of values to
# compare, the elements of two vectors to compare once their turn comes,
# or a row that waits for its turn. What the digest does not see (ignored
# attributes, encoding marks) is always looked for, and kept apart.
walk_differences <- function(x, y, limit) {
  paths <- new_path_table()
  finish <- function(row) {
    at <- path_of(row$path)
    row$path <- paths$code(at)
    if (is.list(row$first)) row$first <- paths$code(paths$add(at, row$first))
    row
  }
  path_of <- function(path) if (is.list(path)) paths$add(path$parent, path$step) else path

  rows <- list()
  ignored_rows <- list()
  # The stack is an environment: R checks a value put into a list for a
  # cycle through it, which costs the whole depth of a deeply nested value.
  stack <- new.env(parent = emptyenv())
  assign("1", pair_entry(x, y, 1L), envir = stack)
  top <- 1L
  while (top > 0L && length(rows) < limit) {
    key <- as.character(top)
    entry <- get(key, envir = stack)
    assign(key, NULL, envir = stack)
    top <- top - 1L
    if (entry$kind == "row") {
      rows[[length(rows) + 1L]] <- finish(entry$row)
      next
    }
    at <- path_of(entry$path)
    if (entry$kind == "elements") {
      found <- element_rows(entry, at)
      if (!is.null(found$row)) rows[[length(rows) + 1L]] <- finish(found$row)
      if (!is.null(found$marks)) ignored_rows[[length(ignored_rows) + 1L]] <- finish(found$marks)
      next
    }
    visit <- compare_pair(entry$x, entry$y, at)
    rows <- c(rows, lapply(visit$rows, finish))
    ignored_rows <- c(ignored_rows, lapply(visit$ignored, finish))
    for (pending in rev(visit$pending)) {
      top <- top + 1L
      assign(as.character(top), pending, envir = stack)
    }
  }
  list(hashed = rows, ignored = ignored_rows, complete = top == 0L)
}

pair_entry <- function(x, y, path) list(kind = "pair", x = x, y = y, path = path)

below <- function(parent, step) list(parent = parent, step = step)

# The rows that x and y give at this path by themselves (type, length), the
# entries to visit after them in walk order (hashed attributes, then
# elements), and the rows of their ignored attributes.
compare_pair <- function(x, y, path) {
  type_x <- typeof(x)
  type_y <- typeof(y)
  visit <- list(rows = list(), pending = list(), ignored = list())
  # A part that hash() refuses is reported with its type and whether the
  # two are identical(), and not walked further: the digest would stop
  # there.
  if (!type_x %in% hashed_types || !type_y %in% hashed_types) {
    visit$rows <- list(new_row(path, "refused", type_x, type_y, identical = identical(x, y)))
    return(visit)
  }
  if (type_x != type_y) {
    visit$rows <- list(new_row(path, "type", type_x, type_y))
    # A Date against an IDate is a class change too, which the type would
    # hide: the class is compared beside it.
    if (!identical(attr(x, "class", exact = TRUE), attr(y, "class", exact = TRUE))) {
      visit$pending <- attribute_entries(x, y, path, "class")
    }
    return(visit)
  }
  if (type_x == "symbol") {
    if (!identical(charToRaw(as.character(x)), charToRaw(as.character(y)))) {
      visit$rows <- list(new_row(path, "element", as.character(x), as.character(y)))
    }
    return(visit)
  }
  if (type_x == "NULL") return(visit)

  # The digest reads the vector underneath any class: no length, `[[` or
  # comparison method may answer for it. unclass() of a long vector shares
  # its elements.
  bare_x <- unclass(x)
  bare_y <- unclass(y)
  same_length <- length(bare_x) == length(bare_y)
  if (!same_length) visit$rows <- list(length_row(path, bare_x, bare_y))
  visit$pending <- attribute_entries(x, y, path)
  if (same_length && length(bare_x) > 0) {
    visit$pending <- c(visit$pending, if (type_x == "list") {
      differing_elements(x, y, bare_x, bare_y, path)
    } else {
      list(list(kind = "elements", x = bare_x, y = bare_y, full_x = x, full_y = y, path = path))
    })
  }
  visit$ignored <- ignored_attribute_rows(x, y, path)
  visit
}

length_row <- function(path, x, y) {
  shown <- whole_values(x, y)
  if (is.null(shown)) {
    return(new_row(path, "length", format_position(length(x)), format_position(length(y))))
  }
  new_row(path, "values", shown[1], shown[2])
}

# The rows for the elements of two vectors of one type and length: `row`,
# the element itself where one differs, both vectors whole where they are
# short, else how many differ and the first; and `marks`, for strings that
# hold the same bytes under encoding marks that make them behave
# differently (a string marked "bytes" against the same text in UTF-8),
# which the digest does not see.
element_rows <- function(entry, path) {
  found <- compare_elements(entry$x, entry$y)
  list(row = differing_row(entry, path, found),
       marks = if (length(found$marks) > 0) marks_row(entry, path, found$marks))
}

differing_row <- function(entry, path, found) {
  if (found$count == 0) return(NULL)
  if (found$count > 1) {
    shown <- short_values(entry, found)
    if (!is.null(shown)) return(new_row(path, "values", shown[1], shown[2]))
  }
  shown <- show_element_pair(entry$x, entry$y, entry$full_x, entry$full_y, found$first)
  step <- position_step(entry$full_x, entry$full_y, found$first)
  if (found$count == 1) return(new_row(below(path, step), "element", shown[1], shown[2]))
  new_row(path, "elements", shown[1], shown[2], differing = found$count,
          elements = length(entry$x), first = step)
}

marks_row <- function(entry, path, positions) {
  first <- positions[1]
  a <- .subset(entry$x, first)
  b <- .subset(entry$y, first)
  shown <- paste0(c(quote_string(a), quote_string(b)), " (", c(Encoding(a), Encoding(b)), ")")
  step <- position_step(entry$full_x, entry$full_y, first)
  if (length(positions) == 1) return(new_row(below(path, step), "encoding", shown[1], shown[2]))
  new_row(path, "encoding", shown[1], shown[2], differing = length(positions),
          elements = length(entry$x), first = step)
}

# The elements of two lists of one length whose digests differ or that
# are not identical (they differ where the digest does not look), as
# entries to visit. A list element that is itself a list is visited
# without its digest when it is the only one, so that a long chain of
# nested lists is not digested again at every level.
differing_elements <- function(x, y, bare_x, bare_y, path) {
  n <- length(bare_x)
  if (n == 1 && is.list(bare_x[[1]])) {
    candidates <- 1
  } else {
    same <- element_digests(bare_x) == element_digests(bare_y)
    # An element that hash() refuses has no digest and is walked.
    same[is.na(same)] <- FALSE
    # Elements alike for the digest are most often identical too, which
    # one call tells for all of them.
    alike <- which(same)
    if (length(alike) > 0 && !identical(bare_x[alike], bare_y[alike])) {
      same[alike] <- vapply(alike, function(i) identical(bare_x[[i]], bare_y[[i]]), TRUE)
    }
    candidates <- which(!same)
  }
  names <- element_names(x, y, candidates)
  lapply(seq_along(candidates), function(k) {
    i <- candidates[k]
    pair_entry(bare_x[[i]], bare_y[[i]], below(path, list_element_step(x, y, i, names[[k]])))
  })
}

# The digests of a list's elements, NA for one that hash() refuses (or that
# fails otherwise: the walk then reaches the failure itself).
element_digests <- function(elements) {
  digests <- tryCatch(vapply(elements, native_digest, "", USE.NAMES = FALSE), error = function(e) NULL)
  if (!is.null(digests)) return(digests)
  # A bare vector of an accepted type cannot fail, and a handler for each
  # of many elements would cost more than their digests.
  bare <- vapply(elements, function(element) is.atomic(element) && is.null(attributes(element)) &&
                   typeof(element) %in% hashed_types, NA, USE.NAMES = FALSE)
  digests <- rep(NA_character_, length(elements))
  digests[bare] <- vapply(elements[bare], native_digest, "", USE.NAMES = FALSE)
  digests[!bare] <- vapply(elements[!bare], function(element) {
    tryCatch(native_digest(element), error = function(e) NA_character_)
  }, "", USE.NAMES = FALSE)
  digests
}

# The hashed attributes, in the digest's order: a pair to walk where both
# sides have one, a row where one side has none.
attribute_entries <- function(x, y, path, which = hashed_attribute_names) {
  all_names <- union(names(attributes(x)), names(attributes(y)))
  entries <- list()
  for (name in which) {
    value_x <- attr(x, name, exact = TRUE)
    value_y <- attr(y, name, exact = TRUE)
    if (is.null(value_x) && is.null(value_y)) next
    at <- below(path, attribute_step(name, all_names))
    entries[[length(entries) + 1L]] <- if (is.null(value_x) || is.null(value_y)) {
      list(kind = "row", row = new_row(at, "attribute", describe(value_x), describe(value_y)))
    } else {
      # Walked without digests first: a chain of attribute values nested in
      # attribute values would otherwise be digested once per level.
      pair_entry(value_x, value_y, at)
    }
  }
  entries
}

# Attributes outside the six are described, never digested: their values
# may be of any type, functions and environments included.
ignored_attribute_rows <- function(x, y, path) {
  attributes_x <- attributes(x)
  attributes_y <- attributes(y)
  all_names <- union(names(attributes_x), names(attributes_y))
  rows <- list()
  for (name in setdiff(all_names, hashed_attribute_names)) {
    value_x <- attributes_x[[name]]
    value_y <- attributes_y[[name]]
    if (identical(value_x, value_y)) next
    shown <- describe_pair(value_x, value_y)
    rows[[length(rows) + 1L]] <- new_row(below(path, attribute_step(name, all_names)),
                                         "ignored attribute", shown[1], shown[2])
  }
  rows
}

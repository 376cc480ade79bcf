# A reported path is R code that selects, with `x` bound to either value,
# the part that the digest saw. Each step below a value is a prefix and a
# suffix around the path so far: `attr(` and `unclass(` wrap it, `[[2]]`,
# `$name` and `[7]` follow it.

# Classes whose subsetting R serves itself, exactly as for the bare vector:
# `[[` and `$` of a data frame reach its columns, and `[` of these atomic
# classes reaches the element (with its class, as R prints it). Below any
# other class a method may answer for `[[` or `[`: a list element's path
# is tried (see plain_if_same()), an atomic element's steps through
# unclass().
plain_list_classes <- list("data.frame")
plain_atomic_classes <- list("factor", c("ordered", "factor"), "Date", c("POSIXct", "POSIXt"),
                             "difftime", "noquote")

# Both sides must subset plainly: the path is evaluated on either.
subsets_plainly <- function(x, y, classes) {
  plain <- function(value) {
    class <- attr(value, "class", exact = TRUE)
    is.null(class) || any(vapply(classes, identical, TRUE, class))
  }
  plain(x) && plain(y)
}

# A step is a prefix and a suffix around the path so far. A step that goes
# through unclass() may carry `plain`, a function that gives the step
# without it where that selects the same part; it is asked only when the
# path is written out, so a walk that reports few rows tries few paths.
new_step <- function(prefix, suffix, plain = NULL) list(prefix = prefix, suffix = suffix, plain = plain)

subset_step <- function(plain, selector) {
  if (plain) new_step("", selector) else new_step("unclass(", paste0(")", selector))
}

resolve_step <- function(step) {
  if (is.null(step$plain)) return(step)
  step$plain() %||% step
}

format_position <- function(i) format(i, scientific = FALSE, trim = TRUE)

# The i-th element of a list, by its name where that names one element on
# both sides: `x$db`, `x[["a b"]]`, else `x[[2]]`. Below a class other
# than a data frame, `x$coefficients` stands where it selects on both sides
# what `unclass(x)$coefficients` does (a tibble, a model fit), and
# unclass() where a method selects something else (a POSIXlt's `[[`).
list_element_step <- function(x, y, i, name) {
  selector <- if (is.null(name)) {
    paste0("[[", format_position(i), "]]")
  } else if (is_syntactic_name(name)) {
    paste0("$", name)
  } else {
    paste0("[[", encodeString(name, quote = "\""), "]]")
  }
  if (subsets_plainly(x, y, plain_list_classes)) return(new_step("", selector))
  # Tried later, when the caller's loop has moved on: its values are taken now.
  force(i)
  force(y)
  step <- new_step("unclass(", paste0(")", selector))
  step$plain <- function() {
    if (plain_if_same(x, i, selector) && (identical(x, y) || plain_if_same(y, i, selector))) {
      new_step("", selector)
    }
  }
  step
}

# Whether `x<selector>`, evaluated as a user would (methods dispatch as in
# the global environment), gives element i of the list itself. A method
# that fails or warns counts as selecting something else.
plain_if_same <- function(value, i, selector) {
  failed <- new.env()
  got <- tryCatch(eval(str2lang(paste0("x", selector)), list(x = value), globalenv()),
                  error = function(e) failed, warning = function(w) failed)
  !identical(got, failed) && identical(got, .subset2(value, i))
}

position_step <- function(x, y, i) {
  subset_step(subsets_plainly(x, y, plain_atomic_classes),
              paste0("[", format_position(i), "]"))
}

# attr() never dispatches. It matches a prefix of another attribute's name
# when the name itself is absent, so `exact = TRUE` is added where some
# other attribute on either side starts with this name.
attribute_step <- function(name, other_names) {
  others <- setdiff(other_names, name)
  exact <- any(startsWith(others, name))
  new_step("attr(", paste0(", ", encodeString(name, quote = "\""),
                           if (exact) ", exact = TRUE", ")"))
}

# make.names() leaves a syntactic name alone and changes reserved words;
# `...` and `..1` are syntactic but name the dots, not an element.
is_syntactic_name <- function(name) {
  identical(make.names(name), name) && !grepl("^\\.\\.(\\.|[0-9]+)$", name)
}

# The names that select the candidates of two lists of one length by name:
# a name where it is the same on both sides, not empty, held by no other
# element on either side, and where the path's own text selects that
# element in this session on both sides; NULL where the position must be
# used.
element_names <- function(x, y, candidates) {
  names_x <- attr(x, "names", exact = TRUE)
  names_y <- attr(y, "names", exact = TRUE)
  chosen <- vector("list", length(candidates))
  if (is.null(names_x) || is.null(names_y) || length(candidates) == 0) return(chosen)
  repeated <- function(n) duplicated(n) | duplicated(n, fromLast = TRUE)
  usable <- !is.na(names_x) & nzchar(names_x) & !repeated(names_x) & !repeated(names_y)
  # ASCII names among ASCII siblings select as they read. Any other name is
  # matched by `$` and `[[` after translation to the session's encoding,
  # which fails outright where a sibling is held as "bytes" and may take
  # the name to other text or to a sibling's: such a name is kept only
  # where its path selects the element when tried.
  all_ascii <- !any(grepl("[^ -~]", c(names_x, names_y), useBytes = TRUE))
  for (k in seq_along(candidates)) {
    i <- candidates[k]
    if (!usable[i] || is.na(names_y[i]) || names_x[i] != names_y[i]) next
    if (all_ascii || (selects_by_name(names_x, i) && selects_by_name(names_y, i))) chosen[[k]] <- names_x[i]
  }
  chosen
}

# Whether the step that names element i, pasted as code, selects element i
# among these names in this session.
selects_by_name <- function(names, i) {
  probe <- as.list(seq_along(names))
  names(probe) <- names
  found <- tryCatch({
    step <- list_element_step(NULL, NULL, i, names[i])
    eval(str2lang(paste0("x", step$suffix)), list(x = probe), baseenv())
  }, error = function(e) NULL, warning = function(w) NULL)
  identical(found, i)
}

# The steps of a walk live in one table of parents, prefixes and suffixes,
# and become text only for the rows that are reported: a chain of nested R
# lists would be walked whole by R at every assignment.
new_path_table <- function() {
  parent <- 0L
  prefix <- ""
  suffix <- ""
  # A path is a row of the table, or a step (new_step()) below one.
  plain <- new.env(parent = emptyenv())
  add <- function(at, step) {
    id <- length(parent) + 1L
    parent[id] <<- at
    prefix[id] <<- step$prefix
    suffix[id] <<- step$suffix
    if (!is.null(step$plain)) assign(as.character(id), step, envir = plain)
    id
  }
  code <- function(id) {
    ids <- integer()
    while (id > 1L) {
      ids[length(ids) + 1L] <- id
      # A step tried for its plain form is tried once, when first written.
      key <- as.character(id)
      if (exists(key, envir = plain, inherits = FALSE)) {
        resolved <- resolve_step(get(key, envir = plain))
        prefix[id] <<- resolved$prefix
        suffix[id] <<- resolved$suffix
        rm(list = key, envir = plain)
      }
      id <- parent[id]
    }
    # The innermost step's prefix stands first and its suffix last.
    paste0(paste(prefix[ids], collapse = ""), "x", paste(rev(suffix[ids]), collapse = ""))
  }
  list(add = add, code = code)
}

# identical() compares lists, calls and their attributes by recursion in C,
# with no check of the C stack: on R 4.2, two lists nested about 65,000 deep
# overflow the usual 8 MB stack there, and R's handler for that fault
# leaves for the top level, past every tryCatch() and on.exit(), in the
# middle of hash_diff(). hash() checks the stack and reaches deeper. So
# hash_diff() measures how deep x nests before it asks identical()
# anything about the two values or their parts, and refuses one deeper
# than the C stack left has room for.

# Bytes of C stack allowed for each level: identical() takes about 125 a
# level of lists; the rest leaves room for what runs above it.
stack_bytes_per_level <- 192

# How many levels hash_diff() compares in the C stack that is left now; a
# fixed 20,000 where R does not know its stack.
comparable_levels <- function() {
  info <- Cstack_info()
  size <- info[["size"]]
  used <- info[["current"]]
  if (is.na(size) || is.na(used) || size <= 0) return(20000)
  max(0, size - used) %/% stack_bytes_per_level
}

# Whether x nests more than `levels` deep, through the elements of lists,
# pairlists, calls and expressions, the formals and bodies of functions,
# and the attributes of every value. Measured a level at a time, without
# recursion, so that the measure cannot overflow the stack itself; a
# level's lists are opened all at once by unlist(). No method of a value's
# class is called.
nests_deeper_than <- function(x, levels) {
  level <- list(x)
  depth <- 0
  repeat {
    if (length(level) == 0) return(FALSE)
    depth <- depth + 1
    if (depth > levels) return(TRUE)
    # A chain of nesting has one value a level: taken on its own, without
    # the calls that a level of many values shares out.
    if (length(level) == 1L) {
      level <- nested_parts(level[[1L]])
      next
    }
    # Primitives, each quick for many values; most values are atomic.
    held <- level[vapply(level, is.recursive, NA, USE.NAMES = FALSE)]
    lists <- vapply(held, is.list, NA, USE.NAMES = FALSE)
    level <- c(
      unlist(held[lists], recursive = FALSE, use.names = FALSE),
      unlist(lapply(held[!lists], parts_of_nonlist), recursive = FALSE, use.names = FALSE),
      unlist(lapply(level, attributes), recursive = FALSE, use.names = FALSE)
    )
  }
}

# What one value holds, as nests_deeper_than() opens a level: its
# elements (unlist() opens a list or a pairlist as it opens a level's), or
# what parts_of_nonlist() finds, and its attributes.
nested_parts <- function(value) {
  held <- if (is.list(value)) {
    unlist(list(value), recursive = FALSE, use.names = FALSE)
  } else {
    parts_of_nonlist(value)
  }
  c(held, attributes(value))
}

# The elements of a call or an expression, the formals and body of a
# function; nothing of a symbol, an environment or an atomic value.
parts_of_nonlist <- function(value) {
  if (is.language(value) && !is.symbol(value)) return(as.list.default(value))
  if (is.function(value)) return(c(formals(value), list(body(value))))
  NULL
}

# Stops hash_diff() where x nests too deep for identical(). Only x is
# measured: identical() goes no deeper into two values than into either.
check_comparable_depth <- function(x, call) {
  levels <- comparable_levels()
  if (nests_deeper_than(x, levels)) {
    stop(simpleError(sprintf(
      "`x` nests more than %s levels deep: too deep for identical() to compare in the C stack that R has left.",
      format(levels, big.mark = ",", scientific = FALSE)
    ), call))
  }
}

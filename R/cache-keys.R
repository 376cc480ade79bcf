#' Cache keys for what hash() refuses or leaves out
#'
#' `hash()` refuses functions, calls and formulas, and ignores every
#' attribute outside the six it digests. These helpers make keys that take
#' both in, for memoise's `hash =` argument or for any code that needs a
#' key: two values that behave differently get different keys.
#'
#' `key_with_code(x)` is the digest of `x` with each part that `hash()`
#' refuses but that is code replaced by a stand-in for it:
#' * a call or a formula by its parts (the function called, each argument),
#'   so that `y ~ x` and `y ~ z` differ;
#' * a function by its arguments and its body, by where it was defined (a
#'   package's namespace, the global environment), and by the values that
#'   it reads from the functions that made it: `function(k) function(x) x * k`
#'   gives a function for `k = 2` and another for `k = 3`, and their keys
#'   differ, although their code is the same. A formula made inside a
#'   function is keyed with the values of its variables found there, which
#'   [lm()] and its kin read where the data lack them;
#' * an environment (an R6 object, say) by the values bound in it, and a
#'   package's namespace or the global environment by its name;
#' * a pairlist (`formals(f)`), an expression vector and an S4 object by
#'   their parts.
#'
#' Only names that the code holds are looked up where it was made, so a
#' function that finds a value by a name computed at run time (`get(name)`)
#' is keyed without that value. Values in the global environment and in
#' packages are not part of a key, as with memoise's own: a function that
#' reads a global variable gets the same key after the variable changed.
#' A value with no such part keeps its `hash()` digest. Complex vectors and
#' external pointers are refused, as by `hash()`, with what to key instead.
#'
#' `key_with_attributes(...)` returns a key function: the digest of its
#' argument and of every attribute named in `...`, wherever it sits in the
#' value: on the value itself, on any element of a list at any depth (a
#' grouped table inside a list), and inside other attributes (a grouped
#' table's `.drop`, which is an attribute of its `groups`). Where none of
#' the attributes is present, the key is the value's `hash()` digest. With
#' `code = TRUE`, the value and the attributes found are keyed as
#' `key_with_code()` keys them, which combines the two.
#'
#' @section Which attributes to name:
#' | value | attributes that the digest leaves out | key function |
#' |---|---|---|
#' | grouped table (dplyr's `group_by()`) | `groups`, and its `.drop` | `key_with_attributes("groups", ".drop")` |
#' | zoo series | `index` | `key_with_attributes("index")` |
#' | xts series | `index`, and its `tzone` and `tclass` | `key_with_attributes("index", "tzone", "tclass")` |
#' | data.table | `sorted` (its key), `index` (its indexes) | `key_with_attributes("sorted", "index")` |
#' | POSIXct | `tzone` | `key_with_attributes("tzone")` |
#' | difftime | `units` | `key_with_attributes("units")` |
#' | time series (`ts()`) | `tsp` | `key_with_attributes("tsp")` |
#' | labelled vector (haven) | `labels`, `label` | `key_with_attributes("labels", "label")` |
#' | S4 object built on a basic type | its slots | `key_with_attributes("unit")` for a slot `unit` |
#' | any value | `comment`, custom attributes | `key_with_attributes("comment")` |
#'
#' @param x The value to key.
#' @param ... The names of the attributes to add to the key: character
#'   strings.
#' @param code Whether the key function also keys code as `key_with_code()`
#'   does.
#' @return `key_with_code()`: a digest, as from [hash()].
#'   `key_with_attributes()`: a function of one argument that returns its
#'   key, a digest.
#' @seealso [hash()] for what a digest leaves out, [hash_diff()] to see
#'   where two values that share a digest differ.
#' @export
#' @examples
#' # Formulas and functions, keyed by their code
#' key_with_code(y ~ x) == key_with_code(y ~ z)
#' key_with_code(list(mean, 1:3)) == key_with_code(list(median, 1:3))
#'
#' # Functions with the same code that captured different values
#' scale_by <- function(k) function(x) x * k
#' key_with_code(scale_by(2)) == key_with_code(scale_by(3))
#'
#' # A model fit with its call and terms replaced by their code
#' d1 <- data.frame(x = 1:4, y = c(2, 4, 6, 8))
#' d2 <- transform(d1, y = y + c(1, -1, -1, 1))
#' coef(lm(y ~ x, d1)) - coef(lm(y ~ x, d2))        # the same coefficients
#' key_with_code(lm(y ~ x, d1)) == key_with_code(lm(y ~ x, d2))
#'
#' # An attribute outside the six, wherever it sits
#' hours <- as.difftime(1, units = "hours")
#' days <- as.difftime(1, units = "days")
#' hash(list(hours)) == hash(list(days))
#' key_units <- key_with_attributes("units")
#' key_units(list(hours)) == key_units(list(days))
#'
#' # As memoise's key
#' if (requireNamespace("memoise", quietly = TRUE)) {
#'   in_minutes <- memoise::memoise(function(d) as.numeric(d, units = "mins"),
#'                                  hash = key_with_attributes("units"))
#'   print(in_minutes(hours))
#'   print(in_minutes(days))
#'   summarise <- memoise::memoise(function(x, fn = mean) fn(x), hash = key_with_code)
#'   print(summarise(1:3))
#'   print(summarise(1:3, max))
#' }
key_with_code <- function(x) hash(code_stand_in(x))

#' @rdname key_with_code
#' @export
key_with_attributes <- function(..., code = FALSE) {
  which <- c(...)
  if (!is.character(which) || length(which) == 0 || anyNA(which) || !all(nzchar(which))) {
    stop("`...` must name attributes: one or more non-empty strings, not ",
         describe_argument(which), ".", call. = FALSE)
  }
  if (!is.logical(code) || length(code) != 1 || is.na(code)) {
    stop(sprintf("`code` must be TRUE or FALSE, not %s.", describe_argument(code)), call. = FALSE)
  }
  which <- unique(which)
  function(x) {
    found <- named_attributes_inside(x, which)
    keyed <- if (length(found) == 0) x else list(x, found)
    if (code) key_with_code(keyed) else hash(keyed)
  }
}

# ---- Attributes wherever they sit --------------------------------------------

# Each place of `value` that holds any of the attributes in `which`, with
# their values: a list of (place, attributes) pairs in walk order, where a
# place is the path's text. A list's elements and every attribute's value
# are walked; the attributes' values are walked too, so that an attribute
# of an attribute (a grouped table's `.drop`) is found.
named_attributes_inside <- function(value, which) {
  found <- list()
  stack <- list(list(value = value, path = "x"))
  while (length(stack) > 0) {
    entry <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    part <- entry$value
    attributes <- attributes(part)
    present <- intersect(which, names(attributes))
    if (length(present) > 0) {
      found[[length(found) + 1L]] <- list(entry$path, attributes[present])
    }
    below <- list()
    if (is.list(part) && length(part) > 0) {
      bare <- unclass(part)
      # Elements without attributes that are not lists hold nothing to find.
      holds <- which(vapply(bare, function(e) is.list(e) || !is.null(attributes(e)), NA,
                            USE.NAMES = FALSE))
      for (i in holds) {
        below[[length(below) + 1L]] <- list(value = bare[[i]], path = paste0(entry$path, "[[", i, "]]"))
      }
    }
    for (name in names(attributes)) {
      inner <- attributes[[name]]
      if (is.list(inner) || !is.null(attributes(inner))) {
        below[[length(below) + 1L]] <- list(
          value = inner, path = paste0("attr(", entry$path, ", ", encodeString(name, quote = "\""), ")"))
      }
    }
    stack <- c(stack, rev(below))
  }
  found
}

# ---- Stand-ins for code ------------------------------------------------------

# Environments that stand for themselves by name: what a function defined
# there reads from them is not part of its key.
is_named_environment <- function(env) {
  identical(env, globalenv()) || identical(env, baseenv()) || identical(env, emptyenv()) ||
    isNamespace(env) || !is.null(attr(env, "name", exact = TRUE)) || identical(env, topenv(env))
}

environment_label <- function(env) {
  name <- environmentName(env)
  if (identical(env, topenv(env)) && !isNamespace(env) && !identical(env, globalenv()) &&
      !nzchar(name)) {
    name <- "<top-level environment>"
  }
  name
}

# The place of a part, for a refusal of what has no stand-in: a chain of
# steps below the value, written out only when a refusal needs it.
step_below <- function(path, prefix, suffix) list(parent = path, step = new_step(prefix, suffix))
path_below <- function(path, step) list(parent = path, step = step)

path_code <- function(path) {
  code <- "x"
  steps <- list()
  while (!is.null(path)) {
    steps <- c(list(path$step), steps)
    path <- path$parent
  }
  for (step in steps) {
    step <- resolve_step(step)
    code <- paste0(step$prefix, code, step$suffix)
  }
  code
}

# A value that hash() takes, standing for `value`: the value itself where
# it holds nothing that hash() refuses, else a copy with each refused part
# replaced. `path` is the part's place (NULL for the value itself);
# `active` holds the functions and environments being keyed, for the
# references that lead back to them.
code_stand_in <- function(value, path = NULL, active = list()) {
  type <- typeof(value)
  if (type %in% c("NULL", "symbol", "logical", "integer", "double", "character", "raw")) {
    return(value)
  }
  if (type == "list") return(list_stand_in(value, path, active))
  for (k in seq_along(active)) {
    if (identical(active[[k]], value)) return(stand_in("cycle", k))
  }
  switch(type,
    language = {
      parts <- as.list(value)
      kept <- lapply(seq_along(parts), function(i) {
        code_stand_in(parts[[i]], step_below(path, "", sprintf("[[%d]]", i)), active)
      })
      if (inherits(value, "formula")) {
        stand_in("formula", kept, captured_values(list(value), environment(value),
                                                  step_below(path, "environment(", ")"), active))
      } else {
        stand_in("call", kept)
      }
    },
    closure = {
      active <- c(active, list(value))
      where <- environment(value)
      arguments <- as.list(formals(value))
      stand_in("function",
               code_stand_in(arguments, step_below(path, "formals(", ")"), active),
               code_stand_in(body(value), step_below(path, "body(", ")"), active),
               captured_values(c(unname(arguments), list(body(value))), where,
                               step_below(path, "environment(", ")"), active),
               # What it finds elsewhere by name depends on where it was
               # made: a package's namespace, or the global environment.
               environment_label(topenv(where)))
    },
    builtin = , special = stand_in("primitive", deparse(value)),
    environment = {
      if (is_named_environment(value)) return(stand_in("environment", environment_label(value)))
      active <- c(active, list(value))
      names <- sort(ls(value, all.names = TRUE))
      stand_in("environment", attr(value, "class", exact = TRUE),
               bound_values(names, value, path, active))
    },
    pairlist = stand_in("pairlist", code_stand_in(as.list(value), path, active)),
    expression = stand_in("expression", code_stand_in(as.list(value), path, active),
                          attr(value, "names", exact = TRUE)),
    S4 = stand_in("S4", class(value), code_stand_in(attributes(value), path, active)),
    refuse_part(value, path)
  )
}

stand_in <- function(kind, ...) structure(list(kind, ...), class = "dravelkin_stand_in")

# A list with each element that needs a stand-in replaced, its attributes
# kept. Bare atomic elements are taken as they are.
list_stand_in <- function(value, path, active) {
  bare <- unclass(value)
  if (length(bare) == 0) return(value)
  # Symbols (an argument without a default, in formals()) are taken too.
  needs <- which(!vapply(bare, function(e) (is.atomic(e) && !is.complex(e)) || is.symbol(e), NA,
                         USE.NAMES = FALSE))
  if (length(needs) == 0) return(value)
  names <- element_names(value, value, needs)
  for (k in seq_along(needs)) {
    i <- needs[k]
    step <- list_element_step(value, value, i, names[[k]])
    bare[i] <- list(code_stand_in(bare[[i]], path_below(path, step), active))
  }
  attributes(bare) <- attributes(value)
  bare
}

# The values that code reads by name from where it was made: each name
# that the code holds, bound in `env` or in an environment between it and
# the first named one (a function made inside a function made inside
# another). Named by the name and the environment's depth below the code.
captured_values <- function(code, env, path, active) {
  names <- sort(unique(all.names(as.call(c(list(quote(list)), code)))))
  names <- names[nzchar(names)]
  found <- list()
  depth <- 0L
  while (!is.null(env) && is.environment(env) && !is_named_environment(env)) {
    here <- names[vapply(names, exists, NA, envir = env, inherits = FALSE)]
    if (length(here) > 0) {
      at <- path
      for (level in seq_len(depth)) at <- step_below(at, "parent.env(", ")")
      values <- bound_values(here, env, at, c(active, list(env)))
      names(values) <- paste0(depth, ":", here)
      found <- c(found, values)
      names <- setdiff(names, here)
    }
    env <- parent.env(env)
    depth <- depth + 1L
  }
  found
}

# The values of `names` in `env`, each as its stand-in. A promise is
# forced, as the code that reads it would; a binding that cannot be read
# (an argument that was never given) stands as the error it raises.
bound_values <- function(names, env, path, active) {
  values <- lapply(names, function(name) {
    value <- tryCatch(list(get(name, envir = env, inherits = FALSE)),
                      error = function(e) stand_in("unreadable", conditionMessage(e)))
    if (inherits(value, "dravelkin_stand_in")) return(value)
    selector <- if (is_syntactic_name(name)) paste0("$", name) else paste0("[[", encodeString(name, quote = "\""), "]]")
    code_stand_in(value[[1]], step_below(path, "", selector), active)
  })
  names(values) <- names
  values
}

# What has no stand-in is refused as hash() refuses it, with the part's
# path in the value given to key_with_code().
refuse_part <- function(value, path) {
  found <- list(path = path_code(path), type = typeof(value), class = attr(value, "class", exact = TRUE),
                value = value, container = NULL)
  raise_refusal(found, quote(key_with_code(x)))
}

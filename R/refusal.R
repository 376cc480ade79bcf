# hash()'s refusal, told where it happened. The native walk stops at the
# first part of a type that it does not take and, before anything else,
# calls refusal_error() with the type's name: only then is the value walked
# again here, in the digest's order, to find that part's path and to say
# what to key instead. A digest that succeeds never comes here and pays for
# no handler.

refusal_message <- function(type) {
  sprintf(paste("Can't hash objects of type '%s'. hash() only supports atomic vectors, lists,",
                "and their attributes (which covers data frames, factors, and nested lists thereof)."),
          type)
}

# Raises the refusal as a classed error whose call is hash(x), not the
# caller's (memoise's internals, say). Called from the native walk, so the
# frame just below is that of the R function whose .Call is walking. Only
# for hash() itself is the refused part looked for: hash_diff() knows its
# places already, and its native_digest() gets the bare classed error, as
# does any caller should the second walk fail.
refusal_error <- function(type) {
  caller <- sys.nframe() - 1L
  found <- NULL
  if (caller >= 1L && identical(sys.function(caller), hash)) {
    found <- tryCatch(first_refused_part(sys.frame(caller)[["x"]]), error = function(e) NULL)
  }
  if (!is.null(found) && found$type != type) found <- NULL
  lines <- refusal_message(type)
  if (!is.null(found)) lines <- c(lines, refusal_place(found), refusal_advice(found))
  stop(structure(
    class = c("dravelkin_refused", "error", "condition"),
    list(message = paste(lines, collapse = "\n"), call = quote(hash(x)),
         path = if (is.null(found)) NA_character_ else found$path, type = type)
  ))
}

# The first part that the digest refuses, in the order in which it reads a
# value: a list's elements, each with its attributes, before the list's own
# attributes, and of the attributes only the six. The result names the part
# (its path, type and class) and the model fit it sits in, if any; NULL
# where every part is accepted.
first_refused_part <- function(value) {
  paths <- new_path_table()
  # An explicit stack, so that nesting as deep as hash() reaches needs no
  # deep R recursion; `fit` is the innermost model fit above the entry.
  stack <- list(list(value = value, path = 1L, fit = NULL))
  while (length(stack) > 0) {
    entry <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    part <- entry$value
    if (!typeof(part) %in% hashed_types) {
      return(list(path = paths$code(entry$path), type = typeof(part),
                  class = attr(part, "class", exact = TRUE), value = part, fit = entry$fit))
    }
    fit <- if (looks_like_model_fit(part)) part else entry$fit
    below <- list()
    if (is.list(part) && length(part) > 0) {
      bare <- unclass(part)
      # Bare atomic elements hold nothing refused; only the others are walked.
      simple <- vapply(bare, function(e) is.atomic(e) && is.null(attributes(e)), NA, USE.NAMES = FALSE)
      simple <- simple & vapply(bare, typeof, "", USE.NAMES = FALSE) %in% hashed_types
      walked <- which(!simple)
      names <- element_names(part, part, walked)
      for (k in seq_along(walked)) {
        i <- walked[k]
        below[[length(below) + 1L]] <- list(
          value = bare[[i]], fit = fit,
          path = paths$add(entry$path, list_element_step(part, part, i, names[[k]])))
      }
    }
    all_names <- names(attributes(part))
    for (name in hashed_attribute_names) {
      attribute <- attr(part, name, exact = TRUE)
      if (is.null(attribute)) next
      below[[length(below) + 1L]] <- list(
        value = attribute, fit = fit, path = paths$add(entry$path, attribute_step(name, all_names)))
    }
    stack <- c(stack, rev(below))
  }
  NULL
}

# Model fits (lm, glm, nls, loess and most others) are classed lists that
# keep the call or the terms they were made from.
looks_like_model_fit <- function(part) {
  is.list(part) && !is.null(attr(part, "class", exact = TRUE)) && !is.data.frame(part) &&
    any(c("call", "terms") %in% names(part))
}

refusal_place <- function(found) {
  kind <- refused_kind(found)
  where <- if (is.null(found$fit)) "" else {
    sprintf(", inside a model fit of class \"%s\"", attr(found$fit, "class", exact = TRUE)[1])
  }
  sprintf("The first refused part is `%s`, %s%s.", found$path, kind, where)
}

refused_kind <- function(found) {
  class <- found$class
  switch(found$type,
    language = if (inherits(found$value, "formula")) "a formula" else "a call",
    closure = , builtin = , special = "a function",
    environment = if (inherits(found$value, "R6")) {
      sprintf("an R6 object of class \"%s\"", class[1])
    } else if (!is.null(class)) {
      sprintf("an environment of class \"%s\"", class[1])
    } else {
      "an environment"
    },
    S4 = sprintf("an S4 object of class \"%s\"", class(found$value)[1]),
    sprintf("of type '%s'", found$type)
  )
}

# What to put into a key instead, for the kinds that a cache meets most.
refusal_advice <- function(found) {
  if (!is.null(found$fit)) {
    return("Key a model fit by coef() of it, or by the data and the formula it came from.")
  }
  switch(found$type,
    language = "Key a formula or a call by its text: deparse() it.",
    closure = , builtin = , special = paste(
      "Key a function by its code (deparse() it) or by its name;",
      "see \"As a cache key\" in ?dravelkin::hash."),
    environment = if (inherits(found$value, "R6")) {
      "Key an R6 object by the fields that matter: list(obj$field, ...)."
    } else {
      "Key an environment by the values in it that matter: mget(c(\"a\", \"b\"), envir = env)."
    },
    S4 = "Key an S4 object by the slots that matter: list(x@slot, ...).",
    character()
  )
}

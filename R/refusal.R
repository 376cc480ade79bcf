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
  raise_refusal(found, quote(hash(x)), type)
}

# The refusal of `found` (a part as first_refused_part() describes it, or
# NULL where its place is not known): the format's first line, then the
# part's place and what to key instead.
raise_refusal <- function(found, call, type = found$type) {
  lines <- refusal_message(type)
  if (!is.null(found)) lines <- c(lines, refusal_place(found), refusal_advice(found))
  stop(structure(
    class = c("dravelkin_refused", "error", "condition"),
    list(message = paste(lines, collapse = "\n"), call = call,
         path = if (is.null(found)) NA_character_ else found$path, type = type)
  ))
}

# The first part that the digest refuses, in the order in which it reads a
# value: a list's elements, each with its attributes, before the list's own
# attributes, and of the attributes only the six. The result names the part
# (its path, type and class), the innermost classed list that holds it and
# the innermost model fit, if any; NULL where every part is accepted.
first_refused_part <- function(value) {
  paths <- new_path_table()
  # An explicit stack, so that nesting as deep as hash() reaches needs no
  # deep R recursion.
  stack <- list(list(value = value, path = 1L, container = NULL, fit = NULL))
  while (length(stack) > 0) {
    entry <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    part <- entry$value
    if (!typeof(part) %in% hashed_types) {
      return(list(path = paths$code(entry$path), type = typeof(part),
                  class = attr(part, "class", exact = TRUE), value = part,
                  container = entry$container, fit = entry$fit))
    }
    classed <- is.list(part) && !is.null(attr(part, "class", exact = TRUE)) && !is.data.frame(part)
    container <- if (classed) part else entry$container
    fit <- if (classed && is_model_fit(part)) part else entry$fit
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
          value = bare[[i]], container = container, fit = fit,
          path = paths$add(entry$path, list_element_step(part, part, i, names[[k]])))
      }
    }
    all_names <- names(attributes(part))
    for (name in hashed_attribute_names) {
      attribute <- attr(part, name, exact = TRUE)
      if (is.null(attribute)) next
      below[[length(below) + 1L]] <- list(
        value = attribute, container = container, fit = fit,
        path = paths$add(entry$path, attribute_step(name, all_names)))
    }
    stack <- c(stack, rev(below))
  }
  NULL
}

# Classes of model fits: objects that predict from the data and the call
# that made them. A classed list is taken for one by its class alone, not
# by its holding a call or terms, which hclust(), density() and many
# other results hold too. "lm" covers glm, aov and mlm fits, which
# inherit from it.
model_fit_classes <- c(
  "lm", "nls", "loess", "ppr", "smooth.spline", "Arima", "arima0", "ar", "HoltWinters", "StructTS",
  "rlm", "polr", "negbin", "lda", "qda", "nnet", "multinom", "coxph", "survreg", "gam", "lme",
  "gls", "nlme", "rpart", "randomForest", "glmnet", "svm", "naiveBayes", "gbm", "train",
  "betareg", "felm", "fixest", "lmrob", "glmrob", "earth", "ranger", "xgb.Booster"
)

is_model_fit <- function(part) inherits(part, model_fit_classes)

refusal_place <- function(found) {
  kind <- refused_kind(found)
  holder <- found$fit %||% found$container
  where <- if (is.null(holder)) "" else {
    sprintf(", inside a %s of class \"%s\"", if (is.null(found$fit)) "list" else "model fit",
            attr(holder, "class", exact = TRUE)[1])
  }
  sprintf("The first refused part is `%s`, %s%s.", found$path, kind, where)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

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
    pairlist = "a pairlist",
    expression = "an expression vector",
    complex = "a complex vector",
    externalptr = "an external pointer",
    sprintf("of type '%s'", found$type)
  )
}

# What to key instead: always a key that differs wherever the values behave
# differently. A fit's coefficients are no such key (two data sets can give
# the same coefficients and different residuals, so different intervals),
# nor is a function's code alone (functions made by one function share it).
refusal_advice <- function(found) {
  memoised <- "with memoise, pass hash = dravelkin::key_with_code"
  if (!is.null(found$fit)) {
    return(paste0("Key a model fit by the data and the call that made it (its formula and other ",
                  "arguments), or by the fit with its calls, formulas and functions replaced by their ",
                  "code: dravelkin::key_with_code(x); ", memoised, "."))
  }
  switch(found$type,
    language = , expression = paste0(
      "Key code by its parts: dravelkin::key_with_code(x) keys x with every call, formula and ",
      "expression in it so replaced; ", memoised, "."),
    closure = , builtin = , special = paste0(
      "Key a function by its code and by the values that it captured where it was made: ",
      "dravelkin::key_with_code(x) keys x with every function in it so replaced; ", memoised,
      ". A function's name is another key: take fn = \"mean\" and call match.fun(fn)."),
    environment = if (inherits(found$value, "R6")) {
      paste0("Key an R6 object by its fields: list(obj$field, ...) for those that matter, or ",
             "dravelkin::key_with_code(x), which keys it by every value bound in it.")
    } else {
      paste0("Key an environment by the values in it that matter, mget(c(\"a\", \"b\"), envir = env), ",
             "or by all of them: dravelkin::key_with_code(x).")
    },
    pairlist = paste0("Key a pairlist (formals() gives one) by its parts: dravelkin::key_with_code(x) ",
                      "keys x with every pairlist, call and function in it so replaced; ", memoised, "."),
    S4 = paste0("Key an S4 object by the slots that matter, list(x@slot, ...), or by all of them: ",
                "dravelkin::key_with_code(x)."),
    complex = sprintf(paste("A complex vector is atomic, but hash() reads only logical, integer, double,",
                            "character and raw vectors: key it by its parts, list(Re(%s), Im(%s)),",
                            "which keep its names and dim."), found$path, found$path),
    externalptr = paste("An external pointer is an address in this process, which no key can stand for:",
                        "key the values that it was made from (a file's path, the arguments of the",
                        "function that made it)."),
    "Key the values that it was made from instead."
  )
}

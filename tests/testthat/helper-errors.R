# The condition raised by `expr`, or NULL when it succeeds.
caught <- function(expr) tryCatch({
  force(expr)
  NULL
}, error = function(e) e)

refusal <- function(type) {
  sprintf(
    paste(
      "Can't hash objects of type '%s'. hash() only supports atomic vectors, lists,",
      "and their attributes (which covers data frames, factors, and nested lists thereof)."
    ),
    type
  )
}

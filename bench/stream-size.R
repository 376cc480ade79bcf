# How many bytes hash() feeds for a value: the denominator of every
# throughput figure, and the size of the raw vector that the limit digests.
# Walks with its own stack, since values nest deeper than R's recursion allows.
stream_size <- function(x) {
  total <- 0
  pending <- list(x)
  while (length(pending) > 0) {
    value <- pending[[length(pending)]]
    pending[length(pending)] <- NULL
    total <- total + 4 + switch(typeof(value),
      "NULL" = 0,
      symbol = 4 + nchar(as.character(value), type = "bytes"),
      logical = , integer = 8 + 4 * length(value),
      double = 8 + 8 * length(value),
      raw = 8 + length(value),
      character = 8 + sum(ifelse(is.na(value), 4, 8 + nchar(value, type = "bytes"))),
      list = 8,
      stop("no stream for type ", typeof(value))
    )
    if (is.list(value)) pending <- c(pending, value)
    for (name in c("names", "class", "row.names", "levels", "dim", "dimnames")) {
      attribute <- if (name == "names") names(value) else attr(value, name, exact = TRUE)
      if (!is.null(attribute)) {
        total <- total + 8 + nchar(name)
        pending <- c(pending, list(attribute))
      }
    }
  }
  total
}

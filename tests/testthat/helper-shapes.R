# Values shaped as the packages that make them shape them, built from base R
# so that the tests need none of those packages: only the attributes that
# the digest leaves out matter here, and these carry them as the packages do.

# A grouped tibble as dplyr's group_by() makes it: the groups are a tibble
# of the grouping column and `.rows` (a vctrs list_of), with `.drop` as an
# attribute of the groups.
grouped_tibble <- function(data, by, drop = TRUE) {
  rows <- split(seq_len(nrow(data)), data[[by]])
  groups <- data.frame(key = sort(unique(data[[by]])))
  names(groups) <- by
  groups$.rows <- structure(unname(rows), ptype = integer(), class = c("vctrs_list_of", "vctrs_vctr", "list"))
  class(groups) <- c("tbl_df", "tbl", "data.frame")
  attr(groups, ".drop") <- drop
  structure(data, groups = groups, class = c("grouped_df", "tbl_df", "tbl", "data.frame"))
}

# The number of groups, as dplyr's n_groups() reads it.
count_groups <- function(table) nrow(attr(table, "groups"))

# A zoo series: the values, with the index as an attribute.
zoo_series <- function(values, index) structure(values, index = index, class = "zoo")

# An xts series: a one-column matrix whose index (seconds since 1970) holds
# its time zone and time class as attributes of its own.
xts_series <- function(values, dates, tz = "UTC") {
  index <- structure(as.numeric(as.POSIXct(dates, tz = tz)), tzone = tz, tclass = c("POSIXct", "POSIXt"))
  structure(matrix(values, ncol = 1, dimnames = list(NULL, "value")), index = index, class = c("xts", "zoo"))
}

# The first time of a series, as start() of xts gives it.
series_start <- function(series) {
  index <- attr(series, "index")
  if (is.numeric(index) && !is.null(attr(index, "tzone"))) {
    format(as.POSIXct(index[1], origin = "1970-01-01", tz = attr(index, "tzone")), "%Y-%m-%d")
  } else {
    format(index[1])
  }
}

# A keyed data.table: its key in `sorted`, and the self-reference pointer
# that data.table keeps (an external pointer the digest never reads).
keyed_table <- function(data, key) {
  data <- data[do.call(order, unname(data[key])), , drop = FALSE]
  rownames(data) <- NULL
  structure(data, sorted = key, .internal.selfref = new("externalptr"), class = c("data.table", "data.frame"))
}

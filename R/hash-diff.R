#' Say where two values differ, as the digest sees them
#'
#' `hash_diff()` explains why two values have different digests: it walks
#' both values the way [hash()] does and reports each place where they part,
#' with R code that selects that place. It answers what [identical()] and
#' [all.equal()] do not: `identical()` also sees the attributes that the
#' digest ignores (and their order, but only with `attrib.as.set = FALSE`),
#' `all.equal()` tolerates `1L` against `1` and small numeric differences,
#' and neither compares strings by their bytes.
#'
#' @section What is reported:
#' Exactly what `hash()` sees: one changed element gives one row, at its
#' place, and two values with different digests always give rows. Storage
#' forms (`1:3` against `c(1L, 2L, 3L)`, compact against explicit row
#' names), attribute order, `0` against `-0` and the payload bits of `NA`
#' and `NaN` are never reported, because the digest does not see them.
#'
#' Two values that are not [identical()] are never called alike. Where
#' they differ in what the digest does not see, attributes outside the six
#' (a grouped table's `groups`, a POSIXct's `tzone`) at any depth, or
#' encoding marks over the same bytes (a string marked `"bytes"` against
#' the same text in UTF-8, which `toupper()` and `nchar()` treat
#' differently), the print names those places as paths (`attr(x,
#' "groups")`, `x[1]`), whether or not the digests agree, and `ignored =
#' TRUE` gives their rows. Where they differ in what the digest reads but
#' share a digest (see "Where one value ends" in the section "What the
#' digest does not see" of [hash()]), the rows are reported and the print
#' says that the two values share a digest, and why. "No difference" is
#' printed only where `identical(x, y)` is `TRUE`.
#'
#' A part that `hash()` refuses (a model fit's call and terms, a function,
#' an environment) gives a row at its place, with its type, marked "not
#' digested" and compared with [identical()] ("not digested, identical" or
#' "not digested, differ"), and everything else is compared as usual: for
#' two [lm()] fits the coefficients, residuals and fitted values that
#' differ are named. Two identical values with such parts print "No
#' difference: the values are identical" before those rows.
#'
#' @section The order of the rows:
#' The cause of a miss comes first, so that `max_diffs` never cuts it off.
#' At each value the rows come in this order: its type (below a type
#' difference only its class is compared, so that a Date against an IDate
#' shows both), its length, its hashed attributes
#' in the digest's order `names`, `class`, `row.names`, `levels`, `dim`,
#' `dimnames` (each compared whole, its own attributes included), and then
#' its elements. The elements of an atomic vector give one row: the element
#' itself where one differs, else how many differ and the first of them
#' (`x$mpg: 30 of 32 elements differ; first x$mpg[1]: 21 vs 6`), so
#' `max_diffs` counts places, not elements. The differing elements of a
#' list are each walked in turn, in order; below a length difference they
#' are not compared, but the attributes are (a names row then shows an
#' inserted key). Rows for what the digest does not see (`ignored = TRUE`)
#' follow all the others.
#'
#' @section Paths:
#' A path selects, with `x` bound to either value, the part that the digest
#' saw, also where a class defines its own `[[` or `[`. A list element is
#' selected as `x$col` or `x[[2]]` where that selects, on both values and
#' with methods dispatching as in the global environment, the element
#' itself (a data frame, a tibble, a model fit: `x$coefficients`); where a
#' method selects something else, the path steps through [unclass()], as
#' in `unclass(x)[[1]]$family[1]` for a [person()]. An element of an atomic
#' vector below a class other than those that R's own `[` serves like the
#' bare vector (factor, Date, POSIXct, difftime) is selected through
#' `unclass()` too. List elements are
#' selected by name where the name is the same on both sides, not empty and
#' held by no other element (`x$db$timeout`, `x[["a b"]]`), by position
#' otherwise. A name other than plain ASCII is used only where the path,
#' pasted into this session, selects that element: R translates names
#' before it matches them, which fails beside a name held as `"bytes"` and
#' may turn a name into another's text in a locale that cannot show it.
#' Attributes are selected with [attr()].
#'
#' @section How values are shown:
#' Elements as R prints them: a classed element shows the number that the
#' digest reads beside R's own print of it (`19723 (2024-01-01)`, a factor
#' code with its label); two vectors of different lengths, and two short
#' ones (up to five elements, unclassed) of which several elements differ,
#' are shown whole where both fit on one line (`attr(x, "dim"): 2:3 vs
#' 3:2`); long strings are cut around the first byte
#' where they differ, with its position. Two values that would print alike
#' get what tells them apart: doubles their seventeen significant digits,
#' strings their encodings or bytes.
#'
#' @section Ignored attributes:
#' With `ignored = TRUE`, `hash_diff()` also reports attributes outside the
#' six that differ or are present on one side only (a POSIXct's `tzone`, a
#' difftime's `units`, a time series' `tsp`, the slots of an S4 object built
#' on a basic type), and strings whose encoding marks alone differ. These
#' rows explain why two different values share a digest, for example why a
#' memoised function returned a cached answer for a new argument; they do
#' not change the digest. Without `ignored = TRUE` the print still names
#' these places, whether or not the digests agree.
#'
#' @section Time and memory:
#' Numbers and logicals held in memory are compared whole: `!=` reads both
#' vectors once, into one logical vector of their length (4 bytes an
#' element). Two vectors of 10^7 doubles that differ in one element took
#' 1.79 to 1.83 times as long as [identical()] on the same pair (about
#' 53 ms here, on the default threads). Compact sequences
#' and raw vectors are compared 65,536 elements at a time, so that the
#' comparison holds about a megabyte of them at once whatever the length:
#' a compact sequence is never expanded, `hash_diff(1:1e8, 2:(1e8 + 1))`
#' finishes under a limit on R's vector heap of 64 MB above what the
#' session held, and `hash_diff(1:1e9, 2:(1e9 + 1))` too (in 12.4 s here).
#' Strings are compared whole by R's cached strings, with one logical
#' vector of their length: two vectors of 2e6 strings take 2.15 to 2.17
#' times one `hash()` when equal (they are recognised by their digests:
#' [identical()] holds for one text in UTF-8 and in Latin-1, whose bytes
#' and digests differ) and 2.46 to 2.49 of one when one element differs
#' (medians in fresh R sessions on an AMD EPYC of family 25, model 1, from the package's
#' benchmark,
#' `bench/results/` in its sources, a folder per CPU). Where some strings of a vector differ
#' in text and others only in their encoding, the count and the first
#' position cover those that differ in text; the encodings are reported
#' once the text agrees.
#'
#' Nesting is walked without deep recursion in R, but [identical()], which
#' `hash_diff()` asks about the two values and their parts, recurses in C
#' without checking the stack: two lists nested about 65,000 deep overflow
#' R's usual 8 MB stack there, and R then abandons the call for its top
#' level, past any [tryCatch()]. So `hash_diff()` first measures how deep
#' `x` nests, and an `x` deeper than the C stack that R has left allows at
#' 192 bytes a level (about 40,000 levels in 8 MB) is an error. The
#' measure reads each part of `x` once, and takes about 0.3 s for a list
#' of 10^5 small named lists (the same comparison took 0.35 s without it).
#'
#' @section A summary in place of the old value:
#' Where the old value is gone and only its summary was kept,
#' `hash_diff(summary, new_value)` compares a [hash_summary()] of the old
#' value with the new one: the summary first, in the place of the old
#' value, as in `hash_diff(old, new)`. The rows have the order and the
#' paths above, as far as the summary reaches; where it holds only a
#' digest, the row says so (`"digest"` and `"deeper"` rows). "No
#' difference" means that the whole digests agree: a summary cannot see
#' attributes outside the six or encoding marks, so `ignored = TRUE` is
#' an error there.
#'
#' @param x,y The two values to compare. Parts that `hash()` refuses give
#'   rows of their own (see above). `x` may be a [hash_summary()] of the
#'   old value instead (see above).
#' @param max_diffs The most rows to report: a whole number of at least 1.
#' @param ignored Whether to report, too, what the digest does not see:
#'   attributes outside the six, and encoding marks over the same bytes.
#' @return A data frame of class `dravelkin_diff` with one row per place,
#'   in the order above, and the columns
#'   * `path`: R code that selects the differing part when `x` is bound to
#'     either value, such as `x$b$d[7]` or `attr(x[[1]], "class")`;
#'   * `what`: `"type"`, `"length"`, `"values"` (two vectors of different
#'     lengths, shown whole), `"element"` (one element of an atomic vector,
#'     or a symbol's name), `"elements"` (several elements of one vector),
#'     `"attribute"` (a hashed attribute present on one side only),
#'     `"refused"` (a part that `hash()` refuses, on either side),
#'     `"ignored attribute"` or `"encoding"` (strings alike in their bytes,
#'     different in their encoding marks; for several, with the count and
#'     the first as for `"elements"`); against a summary also `"digest"` (a
#'     part whose digest changed, of which the summary holds nothing more:
#'     an attribute other than the names and the class, or the elements of
#'     a vector) and `"deeper"` (a part whose digest changed at the
#'     summary's depth, where a deeper summary would say more);
#'   * `x`, `y`: each side as shown: the types, the lengths, the values,
#'     the element (for `"elements"` the first differing one), `absent`,
#'     or the first eight characters of the two digests (`"digest"`,
#'     `"deeper"`);
#'   * `differing`, `elements`, `first`: for `"elements"` rows, how many
#'     elements differ, how many the vector has, and the path of the first
#'     that differs; `elements` also for a `"digest"` row of a vector's
#'     elements; `NA` in other rows;
#'   * `identical`: for `"refused"` rows, whether the two parts are
#'     [identical()]; `NA` in other rows.
#'
#'   Its attribute `truncated` is `TRUE` when there were more places than
#'   `max_diffs`, its attribute `digest` is the digest of both values when
#'   they share one, else `NA`, and its attribute `unseen` holds, without
#'   `ignored = TRUE`, the paths of what differs where the digest does not
#'   look, named by what differs there (`"ignored attribute"` or
#'   `"encoding"`), whether or not the digests agree. Its attribute
#'   `refused` is `TRUE` where `hash()` refuses either value, and its
#'   attribute `identical` is whether `identical(x, y)` holds. Printing shows one line a row, after "Both digest to ..."
#'   exactly when the two digests are equal. Against a summary, the
#'   attribute `summary` is the summary's depth. A selection of the rows
#'   has no `digest` and prints its rows alone.
#' @seealso [hash()] for what a digest covers, [hash_summary()] for a
#'   summary to compare with later.
#' @export
#' @examples
#' # A column that became double
#' hash_diff(data.frame(n = 1:3), data.frame(n = c(1, 2, 3)))
#'
#' # A changed element deep inside a list, and a class added
#' old <- list(a = 1, b = list(c = "x", d = 1:10))
#' new <- old
#' new$b$d[7] <- 70L
#' class(new) <- "config"
#' hash_diff(old, new)
#'
#' # Swapped columns: the names come first, then each column in one row
#' hash_diff(mtcars, mtcars[c(2, 1, 3:11)])
#'
#' # The same text in two encodings
#' hash_diff("caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"))
#'
#' # Two model fits: what differs, beside the parts that hash() refuses
#' hash_diff(lm(mpg ~ wt, mtcars), lm(mpg ~ hp, mtcars), max_diffs = 3)
#' hash_diff(lm(mpg ~ wt, mtcars), lm(mpg ~ wt, mtcars))
#'
#' # The same bytes under two encoding marks: one digest, two behaviours
#' cafe <- "caf\u00e9"
#' cafe_bytes <- cafe
#' Encoding(cafe_bytes) <- "bytes"
#' hash_diff(cafe, cafe_bytes)
#'
#' # Equal digests: the difference lies in an attribute the digest ignores
#' hours <- as.difftime(1, units = "hours")
#' days <- as.difftime(1, units = "days")
#' hash_diff(hours, days)
#' hash_diff(hours, days, ignored = TRUE)
#'
#' # The old value gone, its summary kept
#' kept <- hash_summary(mtcars)
#' changed <- mtcars
#' changed$hp <- changed$hp + 1
#' hash_diff(kept, changed)
hash_diff <- function(x, y, max_diffs = 10L, ignored = FALSE) {
  call <- sys.call()
  if (missing(x)) stop("argument \"x\" is missing, with no default")
  if (missing(y)) stop("argument \"y\" is missing, with no default")
  if (!is.numeric(max_diffs) || length(max_diffs) != 1 || is.na(max_diffs) ||
      max_diffs < 1 || max_diffs != trunc(max_diffs)) {
    stop(sprintf("`max_diffs` must be a single whole number of at least 1, not %s.",
                 describe_argument(max_diffs)))
  }
  if (!is.logical(ignored) || length(ignored) != 1 || is.na(ignored)) {
    stop(sprintf("`ignored` must be TRUE or FALSE, not %s.", describe_argument(ignored)))
  }
  if (inherits(x, "dravelkin_summary") || inherits(y, "dravelkin_summary")) {
    return(summary_differences(x, y, max_diffs, ignored, call))
  }

  # Two bare vectors are walked directly, which costs less than two digests,
  # except strings that compare identical: R compares them by their
  # translated text, and their digests tell faster than their bytes whether
  # they are equal. Both sides are digested, not one: identical() holds for
  # the same text held in UTF-8 and in Latin-1, whose bytes differ, and R
  # offers no test cheaper than a digest that each pair of elements is one
  # cached string (Encoding() of both sides alone costs more). A value that
  # hash() refuses has no digest (NA): the walk then reports each refused
  # part and compares the rest.
  digests <- c(NA_character_, NA_character_)
  bare <- is_bare_vector(x) && is_bare_vector(y)
  bare_identical_strings <- bare && is.character(x) && identical(x, y)
  walk_directly <- bare && !bare_identical_strings
  alike <- FALSE
  if (!walk_directly) {
    check_comparable_depth(x, call)
    digests <- c(digest_for(x, call), digest_for(y, call))
    alike <- bare_identical_strings || identical(x, y)
    if (!anyNA(digests) && digests[1] == digests[2] && alike) {
      return(new_hash_diff(list(), FALSE, digests[1], alike = TRUE))
    }
  }
  # The walk also looks where the digest does not (attributes outside the
  # six, encoding marks), whether or not the digests agree: values that
  # are not identical are never left unexplained.
  walked <- walk_differences(x, y, max_diffs + 1)
  rows <- walked$hashed
  unseen <- character()
  if (ignored) {
    rows <- c(rows, walked$ignored)
  } else {
    unseen <- vapply(walked$ignored, function(row) row$path, "")
    names(unseen) <- vapply(walked$ignored, function(row) row$what, "")
  }
  truncated <- length(rows) > max_diffs
  rows <- rows[seq_len(min(length(rows), max_diffs))]
  # Two bare vectors of numbers, logicals or bytes that the digest sees
  # alike are identical: 0 and -0, and NaN payloads, are identical() too.
  if (walk_directly) alike <- !is.character(x) && length(walked$hashed) == 0
  same <- if (walk_directly) length(walked$hashed) == 0 else !anyNA(digests) && digests[1] == digests[2]
  digest <- NA_character_
  if (same) digest <- if (walk_directly) hash(x) else digests[1]
  new_hash_diff(rows, truncated, digest, unseen, refused = !walk_directly && anyNA(digests), alike = alike)
}

is_bare_vector <- function(x) {
  is.atomic(x) && is.null(attributes(x)) && typeof(x) %in% hashed_types
}

# The digest of a value, or NA where hash() refuses a part of it; any other
# failure is raised as hash_diff()'s own.
digest_for <- function(value, call) {
  tryCatch(native_digest(value), error = function(e) {
    if (inherits(e, "dravelkin_refused")) return(NA_character_)
    stop(simpleError(conditionMessage(e), call))
  })
}

# The walk digests parts whose place it already knows: the native digest
# alone, without hash()'s search for a refused part's path (refusal_error()
# searches only for hash()).
native_digest <- function(value) .Call(`_dravelkin_hash`, value)

describe_argument <- function(value) {
  if (is.null(value)) return("NULL")
  text <- describe(value)
  if (!grepl("^<", text)) return(text)
  if (is.atomic(value) || is.list(value)) {
    return(sprintf("a %s vector of length %s", typeof(value), format_position(length(value))))
  }
  paste("a", typeof(value))
}

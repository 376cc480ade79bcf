# Help topics that are guides rather than references to one function: each
# block below is a page of R's help, reached by its name or its alias
# (?dravelkin_caching or ?"dravelkin-caching").

#' Caching with dravelkin
#'
#' A digest from [hash()] is a cache key: equal values give equal digests in
#' every process and session, so a key stored today finds its entry
#' tomorrow. This page shows how to use digests with memoise and cachem, the
#' helpers that key what `hash()` refuses or leaves out, and what a digest
#' leaves out, case by case, with the key for each.
#'
#' @section With memoise:
#' Pass `hash = dravelkin::hash` to `memoise::memoise()`. memoise digests a
#' list: first its own digest of the memoised function, then the arguments,
#' default values included, then any `~` expressions given to its `...`. A
#' refusal names the refused part by its path in that list: an argument with
#' a name by the name (`x$FUN` for an argument `FUN`), one passed through
#' `...` by its position, counting memoise's digest first, so the second
#' argument of `f(1, sum)` for `f <- memoise(function(...) ...)` is
#' `x[[3]]`.
#'
#' Since every argument is in the key, a memoised function with a function
#' among its arguments fails under `hash()`, also when the function is only
#' a default (`function(x, FUN = mean)`) that the caller never passes.
#' memoise's `omit_args` leaves arguments out of the key: use it only for an
#' argument that cannot change the result (a flag for progress messages, a
#' logger). Leave out one that can, and the cache returns the answer
#' computed for another value of it (see the examples).
#'
#' @section Keys for code:
#' For arguments that are code, pass `hash = dravelkin::key_with_code`: it
#' keys each function by its code and by the values that it captured where
#' it was made, and each call or formula by its code (a formula made inside
#' a function, with the values of its variables found there). Functions made
#' by one function share their code and differ in the values they captured
#' (`scale_by <- function(k) function(x) x * k`): those are in the key.
#' Values that a function reads from the global environment or from a
#' package are not, as with memoise's own keys: pass those as arguments. A
#' function's name is another key: take `fn = "mean"` and call
#' `match.fun(fn)(x)`. [key_with_code()] says what stands in for each kind
#' of code.
#'
#' A model fit's coefficients are no key: two data sets can give the same
#' coefficients and different residuals, so different intervals. Key a fit
#' by the data and the call that made it, or by the fit itself through
#' `key_with_code()`, which keeps all that the fit holds.
#'
#' @section With cachem:
#' cachem accepts keys made of lowercase letters, digits, `-` and `_` (its
#' NEWS for version 1.0.5), so a digest is always a valid key. Digest a list
#' of everything the entry depends on: the data, and a label for the code
#' that computed it (`list("model-v2", data)`), so that a change to the code
#' is a change of label.
#'
#' A cache that keeps only keys can still explain a miss later:
#' [hash_summary()] makes a small summary of a value (its digest, which is
#' `hash(x)`, and the digests of its parts to a chosen depth: 555 bytes for
#' mtcars in an RDS file) to store beside the entry, and
#' `hash_diff(summary, new_value)` names the parts that changed, as far as
#' the summary reaches. For files, [hash_file()] digests each file's bytes,
#' as `hash_raw()` of them.
#'
#' @section What the digest leaves out, and how to key it:
#' Values that differ only in what the digest leaves out share a key, and a
#' cache returns the entry stored for the first. The format is frozen, so
#' these digests stay as they are; instead, convert such values to one form
#' before they reach the key (one unit, one time zone), or key them with what
#' matters.
#'
#' **Attributes outside the six.** The digest reads `names`, `class`,
#' `row.names`, `levels`, `dim` and `dimnames`, and no other attribute.
#' [key_with_attributes()] returns a key function that adds the attributes
#' named wherever they sit in the value (on it, on any element of a list at
#' any depth, inside another attribute), for memoise's `hash =` or to call on
#' the value. The common cases:
#'
#' | value | left out | so these share a digest | key function |
#' |---|---|---|---|
#' | grouped table (dplyr's `group_by()`) | `attr(x, "groups")`, and its `.drop` | one table grouped by two columns | `key_with_attributes("groups", ".drop")` |
#' | zoo series | `attr(x, "index")` | one series over two date ranges | `key_with_attributes("index")` |
#' | xts series | `attr(x, "index")`, and its `tzone` and `tclass` | one series over 2024 and over 2025 | `key_with_attributes("index", "tzone", "tclass")` |
#' | data.table | `attr(x, "sorted")` (its key), `attr(x, "index")` (its indexes) | one table keyed by two columns | `key_with_attributes("sorted", "index")` |
#' | POSIXct | `attr(x, "tzone")` | one instant shown in two time zones | `key_with_attributes("tzone")` |
#' | difftime | `attr(x, "units")` | 1 hour and 1 day | `key_with_attributes("units")` |
#' | time series (`ts()`) | `attr(x, "tsp")` | one series starting in two years | `key_with_attributes("tsp")` |
#' | labelled vector (haven) | `attr(x, "labels")`, `attr(x, "label")` | one code with two labels | `key_with_attributes("labels", "label")` |
#' | S4 object built on a basic type | its slots | one vector in two units | `key_with_attributes("unit")`, for a slot `unit` |
#' | any value | `attr(x, "comment")` and custom attributes | | `key_with_attributes("comment")` |
#'
#' With `code = TRUE` the key function keys code too, as `key_with_code()`
#' does: `hash = key_with_attributes("tzone", code = TRUE)`.
#'
#' **S4 objects built on a basic type** (`setClass("Num", contains =
#' "numeric", representation(unit = "character"))`) are digested as their
#' basic vector; their slots are attributes outside the six, keyed as above.
#'
#' **Encodings.** Strings are digested by the bytes that R stores, so the
#' same text in UTF-8 and in Latin-1 gives two digests: where text may
#' arrive in either, convert it with [enc2utf8()] first. The same bytes
#' under two encoding marks share a digest, also where R treats them
#' differently: a string marked `"bytes"` is not `identical()` to the same
#' text in UTF-8, and `toupper()` and `nchar()` refuse it.
#'
#' **Where one value ends and the next begins.** The attribute part of a
#' value has no count and no end mark, so lists can be built that differ and
#' share a digest (see the examples). Values that arise in practice do not
#' collide this way, but digests are cache keys, not a defence against
#' values crafted to collide: where the values come from someone else, use a
#' cryptographic hash of the serialization (for instance
#' `digest::digest(x, algo = "sha256")`).
#'
#' [hash_diff()] names the places where such values differ, whether or not
#' their digests agree; [dravelkin_misses] shows how to read it.
#'
#' @section What is refused:
#' `hash()` refuses functions, environments (R6 objects among them), calls
#' and formulas, pairlists, expression and complex vectors, external
#' pointers and values of R's S4 type, wherever they sit in a value. The
#' error names the first refused part as a path, the list or model fit that
#' holds it, and what to key instead; it has class `dravelkin_refused`, with
#' fields `path` and `type`, for code that catches it. The section "What is
#' refused" of [hash()] gives the advice for each type.
#'
#' @seealso [key_with_code()] and [key_with_attributes()] for the key
#'   helpers, [dravelkin_misses] for explaining a miss, [hash()] for what
#'   goes into a digest.
#' @name dravelkin_caching
#' @aliases dravelkin-caching
#' @examples
#' # memoise with hash(): one key for one value, whatever its storage
#' if (requireNamespace("memoise", quietly = TRUE)) {
#'   calls <- 0
#'   total <- memoise::memoise(function(x) {
#'     calls <<- calls + 1
#'     sum(x)
#'   }, hash = hash)
#'   print(total(1:10))
#'   print(total(c(1:10)))          # the same value, not compact: cached
#'   print(calls)
#'
#'   # Where a refused argument sits: memoise's digest of the function first
#'   dots <- memoise::memoise(function(...) length(list(...)), hash = hash)
#'   print(tryCatch(dots(1, sum), dravelkin_refused = function(e) e$path))
#'
#'   # omit_args for an argument that changes the result: a wrong answer
#'   summarise <- memoise::memoise(function(x, fn) fn(x), hash = hash,
#'                                 omit_args = "fn")
#'   print(summarise(1:3, mean))
#'   print(summarise(1:3, max))     # wrong: the answer for mean
#'
#'   # Keyed by its code instead, a default included
#'   summarise <- memoise::memoise(function(x, fn = mean) fn(x), hash = key_with_code)
#'   print(summarise(1:3))
#'   print(summarise(1:3, max))
#'   print(memoise::has_cache(summarise)(1:3, mean))   # the default, by hand
#'
#'   # Formulas are keyed by their code
#'   fit <- memoise::memoise(function(f, d) coef(lm(f, d)), hash = key_with_code)
#'   print(fit(mpg ~ wt, mtcars))
#'   print(memoise::has_cache(fit)(mpg ~ hp, mtcars))
#' }
#'
#' # One code, two captured values, two keys
#' scale_by <- function(k) function(x) x * k
#' identical(deparse(scale_by(2)), deparse(scale_by(3)))
#' key_with_code(scale_by(2)) == key_with_code(scale_by(3))
#'
#' # A model fit keyed whole, not by its coefficients
#' d1 <- data.frame(x = 1:4, y = c(2, 4, 6, 8))
#' d2 <- transform(d1, y = y + c(1, -1, -1, 1))
#' all.equal(coef(lm(y ~ x, d1)), coef(lm(y ~ x, d2)))
#' key_with_code(lm(y ~ x, d1)) == key_with_code(lm(y ~ x, d2))
#'
#' # cachem, with a label for the code beside the data
#' if (requireNamespace("cachem", quietly = TRUE)) {
#'   cache <- cachem::cache_mem()
#'   key <- hash(list("model-v2", mtcars))
#'   if (cachem::is.key_missing(model <- cache$get(key))) {
#'     model <- lm(mpg ~ wt, data = mtcars)
#'     cache$set(key, model)
#'   }
#'   print(cache$keys())
#' }
#'
#' # A grouped table, built by hand as dplyr's group_by() builds it:
#' # its groups are an attribute outside the six
#' group_by_column <- function(d, column) {
#'   rows <- split(seq_len(nrow(d)), d[[column]])
#'   groups <- data.frame(key = as.numeric(names(rows)))
#'   groups$.rows <- unname(rows)
#'   attr(groups, ".drop") <- TRUE
#'   structure(d, groups = groups, class = c("grouped_df", "data.frame"))
#' }
#' by_cyl <- list(group_by_column(mtcars, "cyl"))
#' by_am <- list(group_by_column(mtcars, "am"))
#' hash(by_cyl) == hash(by_am)
#' key_groups <- key_with_attributes("groups", ".drop")
#' key_groups(by_cyl) == key_groups(by_am)
#'
#' # A zoo series keeps its dates in its index
#' series <- function(from) structure(1:3, index = as.Date(from) + 0:2, class = "zoo")
#' hash(series("2024-01-01")) == hash(series("2025-01-01"))
#' key_index <- key_with_attributes("index")
#' key_index(series("2024-01-01")) == key_index(series("2025-01-01"))
#'
#' # An S4 object built on a basic type: its slots are left out
#' setClass("Num", contains = "numeric", representation(unit = "character"))
#' m <- new("Num", 1:3, unit = "m")
#' km <- new("Num", 1:3, unit = "km")
#' hash(m) == hash(km)
#' key_with_attributes("unit")(m) == key_with_attributes("unit")(km)
#' removeClass("Num")
#'
#' # One text in two encodings: convert before the key
#' latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
#' hash(latin1) == hash("caf\u00e9")
#' hash(enc2utf8(latin1)) == hash("caf\u00e9")
#'
#' # Two different lists with one digest, built to collide
#' a <- list(structure(1L, names = "a"), 2L, quote(names), "b")
#' b <- list(1L, quote(names), "a", structure(2L, names = "b"))
#' identical(a, b)
#' hash(a) == hash(b)
#'
#' # A refusal, caught
#' refusal <- tryCatch(hash(list(a = 1, env = new.env())), dravelkin_refused = identity)
#' c(refusal$path, refusal$type)
NULL

#' Explaining a cache miss with hash_diff()
#'
#' A memoised function that computes again for an argument that looks the
#' same, or a cache that returns a stored answer for an argument that is
#' not the same, has its reason in the digest. [hash_diff()] finds it: it walks two
#' values the way [hash()] does and reports each place where they part, with
#' R code that selects the place.
#'
#' @section A miss:
#' Compare the argument of the call that filled the cache with the argument
#' of the call that missed: `hash_diff(before, now)`. Each row is a place: a
#' path, what differs there and both sides, such as
#' `x$id: type integer vs double` for a column that arithmetic turned into
#' doubles (see the examples). A path selects the part with `x` bound to
#' either value, so it can be pasted: `x$db$opts$timeout`,
#' `attr(x$Species, "levels")`; below a class whose own `[[` or `$` selects
#' something else it steps through `unclass()`.
#'
#' There is a row exactly where the digest sees a difference: two values
#' with different digests always give rows, and storage forms (`1:3` against
#' `c(1L, 2L, 3L)`, compact against explicit row names), the order in which
#' attributes were set, `0` against `-0` and the payload bits of `NA` and
#' `NaN` never do.
#'
#' @section Reading the rows:
#' The cause comes first: at each value its type, its length and its hashed
#' attributes (names, class, row names, factor levels, dimensions) come
#' before its elements, and all the differing elements of one vector make one
#' row (`x$mpg: 30 of 32 elements differ; first x$mpg[1]: 21 vs 6`), so
#' `max_diffs` (10 by default) counts places, not elements. Swapped columns
#' show as swapped names before their contents; reordered factor levels as
#' levels, with the elements' codes, which the digest reads, beside their
#' labels; an inserted list element as a length and a names row. Elements
#' are shown as R prints them, with what tells apart two that print alike:
#' the number behind a date, all seventeen digits of a double, the encoding
#' of a string. The sections "The order of the rows", "Paths" and "How
#' values are shown" of [hash_diff()] give the details.
#'
#' Common causes of a miss, and what to do about each:
#'
#' | a row like | cause | what to do |
#' |---|---|---|
#' | `x$id: type integer vs double` | arithmetic (`x * 1`), or another reader of the same file | convert before the key: `as.integer()`, `as.numeric()` |
#' | `x$s: type integer vs character`, `attr(x$s, "class"): "factor" vs absent` | a column read as a factor once, as strings once | read it one way (`stringsAsFactors`) |
#' | `attr(x, "names"): c("a", "b") vs c("b", "a")` | columns or elements in another order | select them in a fixed order |
#' | `attr(x, "levels")` | factor levels in another order | give the levels: `factor(x, levels = ...)` |
#' | `attr(x, "row.names")` | rows selected, not renumbered | `rownames(x) <- NULL` |
#' | `x[1]: 1 vs 1.0000000001` | a computed number, not the same | round before the key, if that is what you mean |
#' | `(UTF-8) vs (latin1)` | one text read in two encodings | [enc2utf8()] |
#'
#' @section A hit that should have missed:
#' Values can differ where the digest does not look: in attributes outside
#' the six (a POSIXct's `tzone`, a difftime's `units`, a grouped table's
#' `groups`) and in encoding marks over the same bytes. They share a digest,
#' and a cache returns the entry stored for the first. `hash_diff()` says so:
#' its print begins "Both digest to ..." and names those places, and
#' `ignored = TRUE` shows how they differ. "No difference" is printed only
#' for values that are `identical()`. To key such values apart, use
#' [key_with_attributes()]; [dravelkin_caching] has the table of the common
#' cases.
#'
#' @section Values that hash() refuses:
#' `hash_diff()` compares them all the same: each refused part (a model
#' fit's call and terms, a function, an environment) is a row at its path,
#' marked "not digested" and compared with `identical()`, and the rest is
#' compared as the digest reads it. For two `lm()` fits, the coefficients,
#' residuals and fitted values that differ are named.
#'
#' @seealso [hash_diff()] for its result and the details of its rows,
#'   [dravelkin_caching] for keys that cover more than the digest.
#' @name dravelkin_misses
#' @aliases dravelkin-misses
#' @examples
#' # A miss: a column that became double
#' scores <- data.frame(id = 1:3, score = c(10, 20, 30))
#' same <- scores
#' same$id <- same$id * 1                     # prints the same
#' hash_diff(scores, same)
#'
#' if (requireNamespace("memoise", quietly = TRUE)) {
#'   calls <- 0
#'   col_means <- memoise::memoise(function(df) {
#'     calls <<- calls + 1
#'     colMeans(df)
#'   }, hash = hash)
#'   print(col_means(scores))
#'   print(col_means(same))
#'   print(calls)                             # computed twice
#' }
#'
#' # Swapped columns: names first, then each column in one row
#' hash_diff(mtcars, mtcars[c("cyl", "mpg", names(mtcars)[3:11])])
#'
#' # Reordered factor levels: the codes beside their labels
#' relevelled <- iris
#' relevelled$Species <- factor(relevelled$Species,
#'                              levels = c("virginica", "versicolor", "setosa"))
#' hash_diff(iris, relevelled)
#'
#' # A configuration list: a changed value, then an inserted key
#' old <- list(host = "db.local", port = 5432L,
#'             db = list(name = "app", opts = list(timeout = 30)))
#' new <- old
#' new$db$opts$timeout <- 60
#' hash_diff(old, new)
#' hash_diff(old, append(old, list(user = "app"), after = 2))
#'
#' # Rows selected, not renumbered
#' d <- data.frame(x = c(1, -1, 2))
#' hash_diff(d[d$x > 0, , drop = FALSE], data.frame(x = c(1, 2)))
#'
#' # What the digest reads of a date, of a type change, of a short vector
#' hash_diff(as.Date("2024-01-01"), as.Date("2024-01-02"))
#' hash_diff(as.Date("2024-01-01"), structure(19723L, class = c("IDate", "Date")))
#' hash_diff(matrix(1:6, 2), matrix(1:6, 3))
#'
#' # One text in two encodings
#' hash_diff("caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"))
#'
#' # A hit that should have missed: an attribute the digest does not read
#' if (requireNamespace("memoise", quietly = TRUE)) {
#'   to_min <- memoise::memoise(function(d) as.numeric(d, units = "mins"), hash = hash)
#'   print(to_min(as.difftime(1, units = "hours")))
#'   print(to_min(as.difftime(1, units = "days")))   # cached: wrong
#' }
#' hash_diff(as.difftime(1, units = "hours"), as.difftime(1, units = "days"))
#' hash_diff(as.difftime(1, units = "hours"), as.difftime(1, units = "days"),
#'           ignored = TRUE)
#'
#' # Model fits: what differs, beside the parts that hash() refuses
#' hash_diff(lm(mpg ~ wt, mtcars), lm(mpg ~ hp, mtcars), max_diffs = 3)
NULL

#' Speed and threads
#'
#' How dravelkin digests long vectors quickly, the options that set its
#' threads and instruction sets, and where its measured speeds are. None of
#' these settings changes a digest: every route computes exactly the digest
#' of the format's serial step.
#'
#' @section The routes:
#' A digest is defined by the serial step: each byte of the value's stream
#' passes through two 64-bit lanes, one after the other (see
#' [digest-format]). A plain loop of that step waits for each byte's
#' multiply. For long runs of bytes, integers, logicals and doubles (the
#' elements of one vector, `hash_raw()`'s plain raw vectors included)
#' dravelkin computes the same digest another way, the fast feed: it finds
#' each lane's low byte for many pieces of the run at once, and a polynomial
#' in the multiplier, with the CPU's vector instructions, on the calling
#' thread or on a pool of threads. Which route a run takes, by the kernels
#' in use:
#'
#' | run | AVX2 kernels | SSE2 or portable kernels |
#' |---|---|---|
#' | under 1 KB | the serial step; the fast feed from 512 bytes once the digest has read the settings | the serial step |
#' | 1 KB to 256 KB | the fast feed on the calling thread | the serial step |
#' | 256 KB and more | the pool from 2 threads on, else the fast feed on the calling thread | the pool from 3 threads on, else the serial step |
#'
#' x86-64 CPUs with AVX2 take its kernels, other x86-64 CPUs those of SSE2.
#' On other CPUs the only kernels are portable code, several times slower
#' than the serial step per thread, so every run keeps the serial step there
#' unless `options(dravelkin.simd = FALSE)` asks for them. Each vector in a
#' value takes its own route (each numeric column of a data frame, say).
#' The bytes of strings, and the types, lengths and attributes between the
#' runs, are fed on R's thread: past a value's first 512 bytes, gathered
#' into 4 KB blocks for the kernels. Compact sequences and other ALTREP
#' vectors of 256 KB and more are never expanded: on the pool, R's thread
#' reads them into a ring of regions while at most 4 threads digest the
#' regions read before, and on one thread it reads them region by region
#' into a small buffer of its own. The Threads section
#' of [hash()] gives the details.
#'
#' @section The settings:
#' | setting | what it sets | default |
#' |---|---|---|
#' | `options(dravelkin.threads = n)` | the number of threads for runs of 256 KB and more | half the CPUs that the process may run on, at most 8 |
#' | `DRAVELKIN_THREADS` (environment variable) | the same, where the option is not set | |
#' | `options(dravelkin.simd = FALSE)` | portable code instead of the CPU's vector instructions; `"avx2"`, `"sse2"` or `"portable"` pick one set, or the best the CPU has after it | the best set the CPU has |
#' | `options(dravelkin.verbose = TRUE)` | a message of class `dravelkin_route` for each vector fed by the fast feed or long enough to read the settings, naming its route, threads and instruction set | `FALSE` |
#'
#' The CPUs that the process may run on are those of its affinity mask
#' (`taskset`, a batch scheduler's CPU set), and no more than its cgroup's
#' CPU quota (containers, systemd's `CPUQuota`). No setting starts more
#' threads than those CPUs, or more than 64, or more than `OMP_THREAD_LIMIT`;
#' while `R CMD check` limits cores (`_R_CHECK_LIMIT_CORES_`), at most 2. A
#' forked child (`parallel::mclapply()`) digests on its own thread unless it
#' sets `options(dravelkin.threads)` itself. A value that is not a whole
#' number of at least 1, or an unknown instruction set, is an error that
#' names the setting and its value. The settings are read only when a digest
#' meets a run long enough to use them, so small values never pay for them.
#'
#' The threads start on first use and are kept; between digests they sleep
#' and use no CPU. A long digest checks for Ctrl-C every few milliseconds on
#' any number of threads.
#'
#' @section Measured speeds:
#' Figures per CPU, against the serial step, on 1 to 8 threads and against
#' the peers (`rlang::hash()`, `digest::digest()`, `secretbase::siphash13()`),
#' are in the package's benchmark results: `bench/results/` in its sources,
#' made by `Rscript bench/run.R`. How many threads pay, and which tool is
#' faster on long integer and raw vectors, differ from one CPU to another:
#' read the results of a CPU like yours, or run the benchmark.
#'
#' @seealso The Threads section of [hash()]; [digest-format] for the serial
#'   step.
#' @name dravelkin_speed
#' @aliases dravelkin-speed dravelkin_threads
#' @examples
#' x <- runif(1e5)
#' old <- options(dravelkin.verbose = TRUE)
#'
#' # Each long vector's route, as a message
#' d <- hash(x)
#'
#' # The same route as fields, for code
#' route <- NULL
#' d <- withCallingHandlers(hash(x), dravelkin_route = function(m) {
#'   route <<- m[c("bytes", "way", "threads", "kernels")]
#'   invokeRestart("muffleMessage")
#' })
#' str(route)
#' options(old)
#'
#' # One thread and portable code: the same digest
#' old <- options(dravelkin.threads = 1, dravelkin.simd = FALSE)
#' identical(hash(x), d)
#' options(old)
NULL
#' d <- withCallingHandlers(hash(x), dravelkin_route = function(m) {
#'   route <<- m[c("bytes", "way", "threads", "kernels")]
#'   invokeRestart("muffleMessage")
#' })
#' str(route)
#'
#' # One thread and portable code: the same digest
#' old <- options(dravelkin.threads = 1, dravelkin.simd = FALSE)
#' identical(hash(x), d)
#' options(old)
NULL

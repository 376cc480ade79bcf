#' Digest an R value
#'
#' `hash()` computes a deterministic digest of an R value from its structure:
#' the value's type, its length, its elements and six of its attributes,
#' walking lists (and the values of those attributes) recursively.
#'
#' @section What goes into a digest:
#' `hash()` accepts `NULL`, symbols, logical, integer, double, character and
#' raw vectors, and lists of these. Of the attributes, only `names`, `class`,
#' `row.names`, `levels`, `dim` and `dimnames` are digested, in that fixed
#' order, so data frames, factors, matrices and nested lists are covered.
#' Every other attribute (a comment, `tsp`, any custom attribute) is ignored,
#' whatever it holds.
#'
#' Equal values give equal digests whatever their storage: a compact sequence
#' such as `1:3` digests as `c(1L, 2L, 3L)`, compact row names digest as the
#' explicit integers `1..n`, and the order in which attributes were set plays
#' no part. Compact sequences and compact row names are never expanded in
#' memory. Deferred strings (`as.character(1:1e6)`) are not copied, but
#' reading their elements makes R create each string and keep it in the
#' vector (about 14.6 MB for 10^6 of them). `0` and `-0` digest alike;
#' every `NA_real_` gives one digest and every other `NaN` another.
#'
#' Strings are digested by the bytes that R stores, without translation, so
#' the same text held in UTF-8 and in Latin-1 gives two digests. Use
#' [enc2utf8()] on character data first where that matters.
#'
#' @section Stability:
#' Digests are meant to be stored: the byte stream behind them is a fixed
#' format that does not depend on the R version, the session or the
#' platform. Multi-byte numbers enter least significant byte first on
#' little- and big-endian hosts alike, and doubles are classified on their
#' 64 bits, so 32-bit x87 and `-ffast-math` builds give the same digests;
#' the package's checks build the format's steps for s390x, i686, aarch64
#' and x86-64 and compare them. The package's tests hold a frozen corpus of
#' more than 200 values (every accepted type and storage form, each hashed
#' attribute, special doubles, strings in every encoding) with their
#' digests, compared wherever the tests run; a release that changed any of
#' those digests would be a breaking change of the format. [digest-format]
#' describes that byte stream exactly, with worked examples.
#'
#' A symbol's name is kept by R in the session's native encoding, so a
#' non-ASCII symbol read in a C locale is another symbol, with another
#' digest: the value itself differs there.
#'
#' A long digest can be interrupted with Ctrl-C (or Esc in a GUI), which
#' raises R's interrupt condition inside the call.
#'
#' @section Threads:
#' Long runs of bytes, integers, logicals and doubles (256 KB or more in one
#' vector, `hash_raw()`'s plain raw vectors included) can be digested on
#' several threads at once. The digest is the same on any number of threads
#' and on any CPU: the threads compute exactly the serial step's result by
#' another route. Set the number with `options(dravelkin.threads = n)` or
#' the environment variable `DRAVELKIN_THREADS`; the option wins. By default
#' dravelkin uses half the CPUs that the process may run on, at most 8: the
#' CPUs of its affinity mask (`taskset`, a batch scheduler's CPU set), and no
#' more than its cgroup's CPU quota where one is set (containers, systemd's
#' `CPUQuota`). A number set explicitly is cut down to those CPUs too (and
#' to 64), to 2 while `R CMD check` limits cores (`_R_CHECK_LIMIT_CORES_`
#' set), and to `OMP_THREAD_LIMIT`. An option that is not a whole number
#' of at least 1 (a factor or another classed number included), or a
#' `DRAVELKIN_THREADS` that is not a whole number from 1 to 1024 (spaces
#' around it allowed), is an error that names it and its value as given. The thread settings are read only when a digest meets a run long
#' enough to use them, so small values never pay for them.
#'
#' In a forked child (`parallel::mclapply()`, `parallel::mcparallel()`) of a
#' session that has dravelkin loaded, a digest runs on the child's one
#' thread, since the parent already shares the work out among its children;
#' a child that sets `options(dravelkin.threads)` itself gets that many.
#'
#' Which runs take an instruction set's kernels, on the calling thread or
#' on the pool, and from how many threads, follows from what the kernels
#' cost on this CPU (see "Which code feeds a run" below). Runs from 1 KB to
#' 256 KB read only the instruction-set settings, and so does a value
#' whose digest stream passes about 1 KB in all: past its first 512
#' bytes, its strings, tags and short vectors are gathered into blocks of
#' 4 KB for the kernels. Once a digest has read those settings, its runs
#' from 512 bytes may take the kernels too (a data frame's factor codes
#' after its numeric columns). On CPUs other than
#' x86-64 the only code is portable and several times slower than the
#' serial step per thread, so runs keep the serial step there.
#' `options(dravelkin.simd = FALSE)` makes the threads
#' use portable code instead of the CPU's vector instructions (`"avx2"`,
#' `"sse2"` or `"portable"` pick one set, or the best the CPU has after it);
#' the digest does not change, and any other value is an error.
#'
#' `options(dravelkin.verbose = TRUE)` shows the settings in effect: each
#' vector long enough to read them (1 KB and more), and each shorter one
#' that takes the instruction set's kernels, signals a message of class
#' `dravelkin_route`, with fields `bytes`, `way` (`"serial step"`,
#' `"fast feed"` on one thread or `"pool"`), `threads`, `kernels` (the
#' instruction set used, `NA` for the serial step) and `usable` (the sets
#' this CPU runs, best first), for example
#' `dravelkin: 4,194,304 bytes on the fast feed on 7 threads, avx2 kernels
#' (this CPU runs avx2, sse2, portable).` The message comes once the vector
#' is fed and names what actually ran: a vector whose pieces are all too
#' short for the pool (an ALTREP vector read in short regions) is reported
#' on one thread, and `threads` counts the threads its pieces were handed.
#' `hash_raw()` of an ALTREP vector reports nothing: it is always read
#' region by region on the serial step.
#'
#' The threads are started on first use and kept; between digests they
#' sleep and use no CPU, and a digest wakes only as many as it uses. A
#' thread that waits for another within a digest spins for a few
#' microseconds and then sleeps, so threads that share their CPUs with
#' other work do not take CPU time from it. They never call R and run with
#' every signal blocked; while they work, R's thread holds back SIGPIPE,
#' SIGUSR1 and SIGUSR2, whose R handlers would leave the digest by a jump,
#' and handles one that came as soon as the threads are done. A digest
#' waits for them before it checks for interrupts, every few milliseconds
#' at any setting, so Ctrl-C stays as quick as on one thread. The memory they
#' work in is kept with them: a few hundred KB, and 3 MB more once a long
#' ALTREP vector (such as `1:1e6`) has been read on them. The threads are
#' stopped and the memory freed when the package's library is unloaded (as
#' `pkgload` and `devtools` do on every reload). Measured speeds are in the package's benchmark
#' (`bench/results/` in its sources, a folder per CPU): on an AMD EPYC of family 25, model 1 (Zen 3,
#' AVX2), in a run given 9 of its 15 CPUs, `hash_raw()` of 64 MB ran at
#' 8.11 GB/s on the default 4 threads and 2.65 GB/s on one, against 0.74
#' GB/s for the serial step, and of 64 KB at 2.53 GB/s, against 0.74.
#'
#' @section Which code feeds a run:
#' A run of bytes, integers, logicals or doubles that reads the settings
#' (see Threads) is fed one of three ways: by the serial step, by the
#' kernels of an instruction set on the calling thread (the fast feed), or
#' by those kernels on the thread pool. Which way, and which kernels (AVX2,
#' SSE2 or the portable code), follows from what each set costs on this CPU
#' against the serial step: a call of the fast feed, and a block of 4 KB,
#' of 1 KB and of 512 bytes. For the CPUs they were timed on, these costs
#' come from a table by vendor, family and model (AMD's family 25 model 1,
#' Zen 3, and AVX2 on family 23 model 1, Zen 1, whose 128-bit vector units
#' make its runs of 1 KB slower than the serial step). On any other CPU
#' they are measured, once per process, at the first digest that reads the
#' settings: a few blocks of each set are timed against the serial step on
#' a fixed buffer, which took about a quarter of a millisecond on the Zen 3
#' machine. From these costs:
#' * a run takes the fast feed where they make it at least 5% faster than
#'   the serial step at that run's length, and the serial step otherwise;
#' * a run of 256 KB or more takes the pool where there are threads enough
#'   for it to beat one thread: from 2 where the kernels beat the serial
#'   step on one thread, from more where they are slower;
#' * the kernels are the set whose 4 KB blocks cost least here, never the
#'   portable code where a vector set runs.
#'
#' A set named in `options(dravelkin.simd)` (`TRUE`: the set chosen here;
#' `FALSE`: the portable code) takes the place of the chosen one, and the
#' same rules say where it runs. None of this changes a digest: every set
#' and every way compute exactly the serial step's result.
#'
#' The environment variable `DRAVELKIN_KERNEL_FIT`, read once per process,
#' changes how the costs are found: `"measure"` measures them on a CPU of
#' the table too, and `"every"` takes every set to beat the serial step at
#' every length, so that each set runs every run it has blocks for, on one
#' thread or, from 2 threads, on the pool (for tests and benchmarks).
#' `"table"`, empty or unset is the default; any other value is an error
#' that names it.
#'
#' To see the outcome, set `options(dravelkin.verbose = TRUE)`: each run
#' that reads the settings, and each shorter one that kernels take, then
#' reports the way it took, its threads and its kernels (the message
#' described under Threads). The package's benchmark (`bench/results/` in
#' its sources) times the serial step, every set on one thread and the
#' route chosen at each length from 512 bytes to 64 MB, on the CPU it
#' names.
#'
#' @section What the digest does not see:
#' A digest is a cache key, and a key covers less than the value. Values
#' that differ only in attributes outside the six (a POSIXct's time zone, a
#' difftime's units, a grouped table's groups), or in the slots of an S4
#' object built on a basic type, share a digest, and so do the same bytes
#' under two encoding marks (a string marked `"bytes"` against the same text
#' in UTF-8). **Where one value ends and the next begins** is not marked
#' either: the attribute part of a value has no count and no end mark, so
#' lists can be built that differ and share a digest, such as
#' `list(structure(1L, names = "a"), 2L, quote(names), "b")` and
#' `list(1L, quote(names), "a", structure(2L, names = "b"))`. Ordinary values
#' do not collide this way, but digests are cache keys, not a defence
#' against values crafted to collide. The format is frozen: these digests
#' stay as they are. [dravelkin_caching] gives the common cases, each with
#' the key function of [key_with_attributes()] that tells them apart, and
#' [hash_diff()] names the places where two such values differ.
#'
#' @section What is refused:
#' Functions, environments (R6 objects among them), calls and formulas,
#' pairlists, expression and complex vectors, external pointers, values of
#' R's S4 type (objects of S4 classes that do not extend a basic type) and
#' the other types of R raise an error, wherever they sit in the value (at
#' the top, inside a list or inside one of the six attributes). A digest of
#' such values could not be deterministic, or would silently ignore what
#' they hold.
#'
#' The error's first line names the type. The next names the first refused
#' part in the order in which the digest reads the value, as R code in the
#' notation of [hash_diff()]'s paths (`x$call` for a model fit from
#' [lm()]), and the list or model fit that holds it; the last says what to
#' key instead, always a key that differs where the values behave
#' differently: a call, a formula or a function by its code, with what a
#' function captured where it was made ([key_with_code()]); a model fit by
#' the data and the call that made it, or by `key_with_code()` of it (its
#' coefficients alone are no key: two data sets can give the same
#' coefficients and different intervals); the values in an environment or
#' the fields of an R6 object; the slots of an S4 object; a complex vector
#' by `Re()` and `Im()` (it is atomic, but not one of the types read); for
#' an external pointer, the values that it was made from. A classed list is
#' called a model fit by its class (lm, glm, nls, loess and others), not by
#' its holding a call, as results of [hclust()] and [density()] do. The
#' error has class `dravelkin_refused`, its call is `hash(x)` (also when
#' memoise calls `hash()`), and its fields `path` and `type` hold the path
#' and the type, for code that catches it. The value is searched for that
#' part only after the digest has failed, so a digest that succeeds pays
#' nothing for it.
#'
#' @section As a cache key:
#' With memoise, pass `hash = dravelkin::hash` to `memoise::memoise()`, or
#' `hash = dravelkin::key_with_code` where arguments are functions, formulas
#' or calls. [dravelkin_caching] shows both, with cachem, memoise's
#' `omit_args`, and where a refusal's path counts from in memoise's key.
#'
#' @param x The value to digest.
#' @return A character vector of length one: 32 lowercase hexadecimal
#'   characters.
#' @seealso [hash_raw()] to digest only the bytes of a raw vector, [hash_diff()]
#'   to see where two values differ for the digest, [key_with_code()] and
#'   [key_with_attributes()] for keys that take in what `hash()` refuses or
#'   leaves out, [digest-format] for the bytes behind a digest;
#'   [dravelkin_caching], [dravelkin_misses] and [dravelkin_speed] for
#'   caching, misses, and speed and threads.
#' @export
#' @examples
#' hash(mtcars)
#' hash(list(a = 1L, b = list("b")))
#'
#' # The storage form does not matter
#' identical(hash(1:3), hash(c(1L, 2L, 3L)))
#'
#' # Types matter: integer and double differ
#' hash(1L) == hash(1)
#'
#' # Attributes outside the six are ignored
#' x <- structure(1:3, comment = "not digested")
#' identical(hash(x), hash(1:3))
#'
#' # ... and so are the attributes that make these two values differ
#' hash(as.difftime(1, units = "hours")) == hash(as.difftime(1, units = "days"))
#' hash_diff(as.difftime(1, units = "hours"), as.difftime(1, units = "days"), ignored = TRUE)
#'
#' # Put such an attribute into the key
#' t1 <- as.POSIXct("2024-06-01 12:00", tz = "UTC")
#' t2 <- t1
#' attr(t2, "tzone") <- "Asia/Tokyo"
#' hash(t1) == hash(t2)
#' key_tz <- key_with_attributes("tzone")
#' key_tz(t1) == key_tz(t2)
#'
#' # Functions and environments are refused
#' try(hash(sum))
#'
#' # A refusal names the refused part and what to key instead
#' err <- tryCatch(hash(lm(mpg ~ wt, mtcars)), dravelkin_refused = identity)
#' err$path
#' conditionMessage(err)
hash <- function(x) .Call(`_dravelkin_hash`, x)

#' Digest the bytes of a raw vector
#'
#' `hash_raw()` digests the sequence of bytes of a raw vector and nothing
#' else: neither its type, nor its length, nor any attribute enters the
#' digest. Its first 16 characters are the FNV-1a 64-bit hash of the bytes;
#' [digest-format] describes both halves.
#'
#' ALTREP raw vectors (for example memory-mapped ones) are read in small
#' regions and never expanded in memory. Long plain raw vectors may be
#' digested on several threads, with the same digest; see the Threads
#' section of [hash()].
#'
#' @param x A raw vector. Any other type is an error, whose message names
#'   what to digest instead: `charToRaw(x)` for one string, `hash(x)` for
#'   any other value.
#' @return A character vector of length one: 32 lowercase hexadecimal
#'   characters.
#' @seealso [hash()] for the structural digest of any supported value,
#'   [digest-format] for the bytes behind both digests.
#' @export
#' @examples
#' hash_raw(charToRaw("abc"))
#'
#' # Attributes are ignored
#' identical(hash_raw(as.raw(1:3)), hash_raw(structure(as.raw(1:3), names = c("a", "b", "c"))))
#'
#' # Only raw vectors are accepted
#' try(hash_raw("abc"))
hash_raw <- function(x) {
  if (!is.raw(x)) {
    stop(simpleError(paste0(sprintf("Invalid input type, expected 'raw' actual '%s'", typeof(x)),
                            "\n", raw_input_advice(x)),
                     quote(hash_raw(x))))
  }
  .Call(`_dravelkin_hash_raw`, x)
}

# charToRaw() reads only the first string of a vector (with a warning) and
# turns NA into the bytes "NA", so it is the advice only where it keeps
# every string apart.
raw_input_advice <- function(x) {
  if (is.character(x) && length(x) == 1 && !is.na(x)) {
    return("hash_raw() digests the bytes of a raw vector: for the bytes of a string, hash_raw(charToRaw(x)).")
  }
  "hash_raw() digests the bytes of a raw vector: for any other value, hash(x)."
}

# Benchmarks dravelkin against its peers and against the format's serial step,
# and hash_diff() against hash().
#   Rscript bench/run.R           full sizes; writes RESULTS.md and relative-time.png into
#                                 bench/results/<vendor>-family<F>-model<M>-<widest set>/
#                                 and lists every CPU's folder in bench/results/README.md
#   Rscript bench/run.R --quick   every workload at small sizes, to keep this script working
#   --out=DIR                     write RESULTS.md and the plot into DIR instead
#   --installed                   time the dravelkin already installed (CI, which has just
#                                 installed this checkout) instead of installing it again
# Run from the package root. Installs the peers it lacks and, unless --installed, dravelkin
# from this checkout into a library of its own.
#
# Every tool is called the same way: a local binding of the function itself,
# called with the value (and the tool's own arguments) inside one
# bench::mark() per workload, so that no tool pays for a wrapper that another
# does not. Each workload is measured in two rounds. A compact sequence is
# made afresh in every call (`1:n` costs nothing): rlang::hash() and
# digest() expand it in place, and every later call would then digest
# plain memory.
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
use_installed <- "--installed" %in% commandArgs(trailingOnly = TRUE)

source(file.path("tools", "install-deps.R"))
peers <- c("cpp4r", "bench", "rlang", "digest", "secretbase")
install_needed(peers, required = peers)
source(file.path("bench", "stream-size.R"))

r <- file.path(R.home("bin"), "R")
if (use_installed) {
  library_dir <- dirname(find.package("dravelkin"))
} else {
  library_dir <- tempfile("dravelkin-bench-lib-")
  dir.create(library_dir)
  # --preclean: objects left in src/ by another build (pkgbuild's, say,
  # compiled at -O0 for debugging) would otherwise be linked as they are.
  if (system2(r, c("CMD", "INSTALL", "--preclean", "--no-test-load",
                   paste0("--library=", library_dir), "."),
              stdout = FALSE, stderr = FALSE) != 0) {
    stop("R CMD INSTALL failed")
  }
}
library(dravelkin, lib.loc = library_dir)

# The serial step's bare loop, the package's own from src/stream.h,
# compiled with the same flags as the package, and its loop aligned: this
# loop's speed otherwise varies by a tenth with where the linker happens to
# put it, and it must be the loop at its best.
serial_dir <- tempfile("dravelkin-serial-")
dir.create(serial_dir)
invisible(file.copy(file.path("bench", "serial-step.cpp"), serial_dir))
writeLines(paste0("PKG_CPPFLAGS = -I'", normalizePath("src"), "'\nPKG_CXXFLAGS = -falign-loops=32"),
           file.path(serial_dir, "Makevars"))
so <- file.path(serial_dir, paste0("serialstep", .Platform$dynlib.ext))
built <- local({
  # R CMD SHLIB reads the Makevars of the folder it runs in.
  old <- setwd(serial_dir)
  on.exit(setwd(old))
  system2(r, c("CMD", "SHLIB", "-o", basename(so), "serial-step.cpp"), stdout = FALSE, stderr = FALSE)
})
if (built != 0) stop("building bench/serial-step.cpp failed")
serial_symbol <- getNativeSymbolInfo("serial_step_digest", dyn.load(so))

# ---- The tools ---------------------------------------------------------------
# The bindings that every call below goes through. The serial step has the
# shape of dravelkin's own functions: an R function around one .Call.
h <- dravelkin::hash
hr <- dravelkin::hash_raw
hd <- dravelkin::hash_diff
rl <- rlang::hash
dg <- digest::digest
sb <- secretbase::siphash13
serial <- function(bytes) .Call(serial_symbol, bytes)

structural_calls <- list(
  "dravelkin" = quote(h(x)),
  "rlang::hash" = quote(rl(x)),
  "digest md5" = quote(dg(x)),
  "digest xxhash64" = quote(dg(x, algo = "xxhash64")),
  "secretbase::siphash13" = quote(sb(x)),
  "serial step" = quote(serial(stream))
)
raw_calls <- list(
  "dravelkin" = quote(hr(x)),
  "rlang::hash" = quote(rl(x)),
  "digest xxhash64" = quote(dg(x, algo = "xxhash64", serialize = FALSE)),
  "secretbase::siphash13" = quote(sb(x)),
  "serial step" = quote(serial(x))
)
peer_names <- c("rlang::hash", "digest md5", "digest xxhash64", "secretbase::siphash13")
stopifnot(identical(serial(as.raw(1:200)), hr(as.raw(1:200))))

# ---- The workloads -----------------------------------------------------------
size <- function(full, small) if (quick) small else full
set.seed(1)
rows <- size(1e5, 1e3)
workloads <- list(
  "NULL" = NULL,
  "1L" = 1L,
  "small list" = list(a = 1L, b = "x", c = c(1.5, 2)),
  "mtcars" = mtcars,
  "iris" = iris,
  "data frame" = data.frame(
    i = sample.int(1e6, rows, replace = TRUE),
    d = runif(rows),
    s = sample(c(state.name, NA), rows, replace = TRUE),
    f = factor(sample(letters, rows, replace = TRUE)),
    l = sample(c(TRUE, FALSE, NA), rows, replace = TRUE)
  ),
  "data frame, 8 numeric columns" = as.data.frame(matrix(runif(8 * size(1e6, 1e3)), ncol = 8)),
  "2^23 doubles" = runif(size(2^23, 2^13)),
  "2^24 integers" = sample.int(1e9, size(2^24, 2^14), replace = TRUE),
  "10^6 strings" = sprintf("s%09d", sample.int(1e9, size(1e6, 1e3))),
  "list of 10^5 scalars" = as.list(runif(size(1e5, 1e3))),
  "nested 1,000 deep" = Reduce(function(x, i) list(x), seq_len(1000), NULL),
  "1:1e7 (compact)" = 1:size(1e7, 1e4),
  "1:1e8 (compact)" = 1:size(1e8, 1e5)
)
# The rest of the values that users key most: what memoise hashes for a
# call's arguments, a mixed frame of ten columns, strings repeated from a
# few, lists of small records and of small frames, and long vectors of the
# other classes.
workloads <- c(workloads, list(
  "10 named scalars (memoise's arguments)" =
    setNames(c(as.list(1:4), list(2.5, "x", TRUE, NULL, 1:3, "long argument")), paste0("arg", 1:10)),
  "data frame 1e5 x 10, mixed" = data.frame(
    s1 = sample(state.name, rows, replace = TRUE),
    s2 = sprintf("id%07d", sample.int(1e7, rows)),
    s3 = sample(c(letters, NA), rows, replace = TRUE),
    d1 = runif(rows), d2 = rnorm(rows), d3 = round(100 * runif(rows), 2),
    i1 = sample.int(1e6, rows, replace = TRUE), i2 = sample.int(10L, rows, replace = TRUE),
    f = factor(sample(letters, rows, replace = TRUE)),
    l = sample(c(TRUE, FALSE, NA), rows, replace = TRUE)
  ),
  "10^6 repeated short strings" = sample(c("a", "bb", "ccc", "dddd", "eeeee"), size(1e6, 1e3), replace = TRUE),
  "list of 10^4 small named lists" = lapply(seq_len(size(1e4, 100)), function(i) {
    list(id = i, name = paste0("n", i), score = runif(1))
  }),
  "1,000 small data frames" = lapply(seq_len(size(1000, 10)), function(i) {
    data.frame(a = 1:5 + i, b = letters[1:5], c = runif(5))
  }),
  "logical 1e7" = sample(c(TRUE, FALSE, NA), size(1e7, 1e4), replace = TRUE),
  "factor 1e7" = factor(sample(letters, size(1e7, 1e4), replace = TRUE)),
  "Date 1e6" = as.Date("2020-01-01") + sample.int(1e4, size(1e6, 1e3), replace = TRUE),
  "POSIXct 1e6" = as.POSIXct("2020-01-01", tz = "UTC") + runif(size(1e6, 1e3)) * 1e8,
  "1000 x 1000 matrix with dimnames" = local({
    side <- size(1000, 30)
    matrix(runif(side^2), side, dimnames = list(paste0("r", seq_len(side)), paste0("c", seq_len(side))))
  })
))
raw_workload <- "64 MB raw (hash_raw)"
raw_bytes <- as.raw(sample(0:255, size(2^26, 2^16), replace = TRUE))

measure <- function(calls, env) {
  m <- bench::mark(exprs = calls, env = env, iterations = NULL, min_iterations = 3,
                   min_time = if (quick) 0.02 else 0.5, check = FALSE,
                   filter_gc = FALSE, memory = TRUE)
  data.frame(tool = names(calls), median = as.numeric(m$median), min = as.numeric(m$min),
             mem = as.numeric(m$mem_alloc), stringsAsFactors = FALSE)
}

bench_workload <- function(name, x, raw = FALSE) {
  bytes <- if (raw) length(x) else stream_size(x)
  env <- list2env(list(x = x, n = length(x), stream = as.raw(sample(0:255, bytes, replace = TRUE))),
                  parent = environment())
  calls <- if (raw) raw_calls else structural_calls
  if (grepl("(compact)", name, fixed = TRUE)) {
    calls <- lapply(calls, function(call) do.call(substitute, list(call, list(x = quote(1:n)))))
  }
  rounds <- lapply(1:2, function(round) cbind(round = round, measure(calls, env)))
  message(sprintf("%-24s %12.0f bytes  %s", name, bytes,
                  paste(format(bench::as_bench_time(vapply(rounds, function(r) r$median[1], 0))),
                        collapse = ", ")))
  list(name = name, bytes = bytes, rounds = rounds)
}

results <- c(
  Map(bench_workload, names(workloads), workloads),
  list(bench_workload(raw_workload, raw_bytes, raw = TRUE))
)
by_name <- setNames(results, vapply(results, `[[`, "", "name"))

# ---- Threads -----------------------------------------------------------------
# dravelkin on one thread and on several, against the serial step over the
# same bytes: by payload size for raw vectors, and on the three 64 MB
# payloads. The option is set around each bench::mark(), outside the timed
# call.
#
# Every figure is labelled with the threads that the package's own route
# report (options(dravelkin.verbose)) gives for a long run at that setting:
# the package cuts a setting down to the CPUs this process may use (its
# affinity mask and CPU quota), which detectCores() does not see, and a
# route that is not the pool runs on one thread.
routes_of <- function(expr) {
  routes <- list()
  old <- options(dravelkin.verbose = TRUE)
  on.exit(options(old))
  withCallingHandlers(expr, dravelkin_route = function(m) {
    routes[[length(routes) + 1]] <<- m
    invokeRestart("muffleMessage")
  })
  routes
}
long_run <- raw(2^21)
reported_threads <- function(threads) {
  old <- options(dravelkin.threads = threads)
  on.exit(options(old))
  routes_of(hr(long_run))[[1]]$threads
}
default_threads <- reported_threads(NULL)
thread_counts <- sort(unique(vapply(c(1, 2, 3, 4, default_threads, if (!quick) 8),
                                    reported_threads, 0L)))
thread_label <- function(threads) paste(threads, if (threads == 1) "thread" else "threads")
median_with_threads <- function(call, env, threads) {
  old <- options(dravelkin.threads = threads)
  on.exit(options(old))
  m <- bench::mark(exprs = list(call), env = env, iterations = NULL, min_iterations = 3,
                   min_time = if (quick) 0.02 else 0.3, check = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}
raw_sizes <- if (quick) c(2^12, 2^16, 2^18, 2^20) else c(2^10, 2^12, 2^14, 2^16, 2^18, 2^20, 2^22, 2^24, 2^26)
size_rates <- t(vapply(raw_sizes, function(n) {
  env <- list2env(list(x = as.raw(sample(0:255, n, replace = TRUE))), parent = environment())
  c(n / median_with_threads(quote(serial(x)), env, 1),
    vapply(thread_counts, function(threads) n / median_with_threads(quote(hr(x)), env, threads), 0)) / 1e9
}, numeric(1 + length(thread_counts))))
colnames(size_rates) <- c("serial step", thread_counts)

payloads <- c(raw_workload, "2^24 integers", "2^23 doubles")
thread_speedups <- t(vapply(payloads, function(name) {
  x <- if (name == raw_workload) raw_bytes else workloads[[name]]
  call <- if (name == raw_workload) quote(hr(x)) else quote(h(x))
  stream <- if (name == raw_workload) x else as.raw(sample(0:255, stream_size(x), replace = TRUE))
  env <- list2env(list(x = x, stream = stream), parent = environment())
  # Three rounds of the three timings side by side, and the median ratio of
  # the rounds: the machine's speed drifts over seconds, and a ratio of two
  # timings taken at different moments would carry that drift.
  ratios <- vapply(1:3, function(round) {
    serial_time <- median_with_threads(quote(serial(stream)), env, 1)
    c(serial_time / median_with_threads(call, env, 1),
      serial_time / median_with_threads(call, env, default_threads))
  }, c(0, 0))
  c("1" = median(ratios[1, ]), default = median(ratios[2, ]))
}, c("1" = 0, default = 0)))
message("threads: ", paste(capture.output(print(round(thread_speedups, 2))), collapse = "\n"))
crossover_text <- vapply(seq_along(thread_counts), function(j) {
  pays <- which(size_rates[, j + 1] >= 1.1 * size_rates[, 1])
  sprintf("%s, %s", thread_label(thread_counts[j]),
          if (length(pays) == 0) "never" else paste(format(raw_sizes[min(pays)], big.mark = ",", scientific = FALSE), "bytes"))
}, "")

# ---- Routes by length ----------------------------------------------------------
# For each run length, from the shortest block to 64 MB: the serial step's
# bare loop, dravelkin kept on the serial step (options(dravelkin.simd =
# FALSE) on one thread: the portable code pays on no CPU timed on one
# thread, and the route report says when it does), every kernel set forced
# on one thread, and the route that the package chooses here with nothing
# set, on one thread and at the default threads. A run is timed as one
# vector of hash() after a 1 KB one, which reads the settings as a digest
# that meets a longer run first does (a run of 512 bytes alone never reads
# them), and runs shorter than 64 KB as many copies of one vector in that
# list, so that a call's own cost is spread over them. The sets are timed
# in a child process under DRAVELKIN_KERNEL_FIT = "every", where each set
# runs every run it has blocks for; the others here. Each figure is the
# serial loop's median time over the way's, both measured in the same
# process: above 1, the way is faster.
install_needed("callr", required = "callr")
route_lengths <- if (quick) 2^c(9, 10, 12, 16, 18, 20) else 2^c(9:14, 16, 18, 20, 22, 24, 26)
route_seed <- 3
route_value <- function(n, seed) {
  set.seed(seed)
  lead <- as.raw(sample(0:255, 1024, replace = TRUE))
  x <- as.raw(sample(0:255, n, replace = TRUE))
  c(list(lead), rep(list(x), max(1, 2^16 %/% n)))
}
route_stream_sizes <- vapply(route_lengths, function(n) stream_size(route_value(n, route_seed)), 0)
route_min_time <- if (quick) 0.01 else 0.2
# One run's times (bench::mark() medians) under each list of options in
# `settings`, with the routes each reported for the runs of length n, and
# the serial loop's time over the same number of bytes; it calls nothing of
# this script but what it is handed, so that the child process can run it.
time_routes <- function(n, stream_bytes, settings, value, serial, h, min_time, routes_of) {
  timed <- function(call, env) {
    m <- bench::mark(exprs = list(call), env = env, iterations = NULL, min_iterations = 3,
                     min_time = min_time, check = FALSE, filter_gc = FALSE)
    as.numeric(m$median)
  }
  env <- list2env(list(x = value, stream = as.raw(sample(0:255, stream_bytes, replace = TRUE)),
                       h = h, serial = serial))
  serial_time <- timed(quote(serial(stream)), env)
  lapply(settings, function(setting) {
    old <- options(setting)
    on.exit(options(old))
    runs <- Filter(function(r) r$bytes == n, routes_of(h(value)))
    route <- if (length(runs) == 0) list(way = "serial step", threads = 1L, kernels = NA_character_) else runs[[length(runs)]]
    list(ratio = serial_time / timed(quote(h(x)), env), way = route$way,
         threads = route$threads, kernels = route$kernels, serial_ns = 1e9 * serial_time / stream_bytes)
  })
}
here_settings <- list(
  "on the serial step" = list(dravelkin.simd = FALSE, dravelkin.threads = 1),
  "chosen, 1 thread" = list(dravelkin.simd = NULL, dravelkin.threads = 1),
  "chosen, default threads" = list(dravelkin.simd = NULL, dravelkin.threads = NULL)
)
route_sets <- routes_of(hr(long_run))[[1]]$usable
here_routes <- lapply(seq_along(route_lengths), function(i) {
  time_routes(route_lengths[i], route_stream_sizes[i], here_settings,
              route_value(route_lengths[i], route_seed), serial, h, route_min_time, routes_of)
})
set_child <- function(library_dir, so, lengths, stream_sizes, sets, route_value, seed,
                      time_routes, min_time, routes_of) {
  library(dravelkin, lib.loc = library_dir)
  symbol <- getNativeSymbolInfo("serial_step_digest", dyn.load(so))
  serial <- function(bytes) .Call(symbol, bytes)
  settings <- lapply(setNames(sets, sets), function(set) list(dravelkin.simd = set, dravelkin.threads = 1))
  lapply(seq_along(lengths), function(i) {
    time_routes(lengths[i], stream_sizes[i], settings, route_value(lengths[i], seed), serial,
                dravelkin::hash, min_time, routes_of)
  })
}
child_env <- function(mode) c(callr::rcmd_safe_env(), DRAVELKIN_KERNEL_FIT = mode)
set_routes <- callr::r(set_child, list(library_dir, so, route_lengths, route_stream_sizes,
                                      route_sets, route_value, route_seed, time_routes,
                                      route_min_time, routes_of),
                       env = child_env("every"))
# The routes the measurement chooses here, where it replaces the table: only
# their reports, timed in the table above where they agree.
measured_routes <- callr::r(function(library_dir, lengths, route_value, seed) {
  library(dravelkin, lib.loc = library_dir)
  vapply(lengths, function(n) {
    routes <- list()
    options(dravelkin.verbose = TRUE)
    withCallingHandlers(dravelkin::hash(route_value(n, seed)), dravelkin_route = function(m) {
      if (m$bytes == n) routes[[1]] <<- m
      invokeRestart("muffleMessage")
    })
    route <- if (length(routes) == 0) list(way = "serial step") else routes[[1]]
    switch(route$way, "serial step" = "serial step",
           "fast feed" = paste("fast feed,", route$kernels),
           pool = sprintf("pool, %d threads, %s", route$threads, route$kernels))
  }, "")
}, list(library_dir, route_lengths, route_value, route_seed), env = child_env("measure"))
# The cost of finding the kernels' costs: the first digest that reads the
# settings in a fresh process, under the table and under the measurement
# (medians of several processes); their difference is the measurement's.
first_digest <- function(mode) {
  median(vapply(seq_len(if (quick) 2 else 7), function(i) {
    callr::r(function(library_dir) {
      library(dravelkin, lib.loc = library_dir)
      x <- raw(2048)
      start <- bench::hires_time()
      dravelkin::hash_raw(x)
      as.numeric(bench::hires_time() - start)
    }, list(library_dir), env = child_env(mode))
  }, 0))
}
first_digest_seconds <- c(table = first_digest("table"), measure = first_digest("measure"))
route_text <- function(r) {
  switch(r$way, "serial step" = "serial step",
         "fast feed" = paste("fast feed,", r$kernels),
         pool = sprintf("pool, %s, %s", thread_label(r$threads), r$kernels))
}
route_lines <- vapply(seq_along(route_lengths), function(i) {
  here <- here_routes[[i]]
  sets <- set_routes[[i]]
  serial_route <- here[["on the serial step"]]
  chosen <- here[["chosen, default threads"]]
  set_cells <- vapply(sets, function(r) {
    if (r$way == "serial step") sprintf("%.2f (serial step)", r$ratio) else sprintf("%.2f", r$ratio)
  }, "")
  sprintf("| %s | %.2f | %s | %s | %.2f | %s | %.2f | %.2f | %s |",
          format(route_lengths[i], big.mark = ",", scientific = FALSE), here[[1]]$serial_ns,
          if (serial_route$way == "serial step") sprintf("%.2f", serial_route$ratio) else "n/a",
          paste(set_cells, collapse = " | "), here[["chosen, 1 thread"]]$ratio,
          route_text(chosen), chosen$ratio, chosen$ratio / serial_route$ratio,
          measured_routes[i])
}, "")
route_slowest <- min(vapply(here_routes, function(here) {
  here[["chosen, default threads"]]$ratio / here[["on the serial step"]]$ratio
}, 0))
pool_over_one_thread <- unlist(lapply(here_routes, function(here) {
  chosen <- here[["chosen, default threads"]]
  if (chosen$way == "pool") chosen$ratio / here[["chosen, 1 thread"]]$ratio
}))
message("routes by length:\n", paste(route_lines, collapse = "\n"))

# ---- The pool against independent processes -----------------------------------
# The same 64 MB of bytes digested by the pool on the default threads, and
# by as many R processes at once, each on one thread: how much of the
# machine's throughput the pool gets. Every process builds its bytes, waits
# at a common start, digests them `process_reps` times and reports when it
# started and ended. Their throughput is all their bytes over the time from
# the first start to the last end, as a pool's call lasts until its last
# thread is done; the sum of each process's rate over its own time is
# reported beside it, and flatters them: one that ends early leaves the
# others a less contended machine.
process_reps <- if (quick) 2 else 10
process_bytes <- if (quick) 2^22 else 2^26
# The pool first, while no process of the comparison is alive.
pool_env <- list2env(list(x = as.raw(sample(0:255, process_bytes, replace = TRUE))), parent = environment())
pool_rate <- process_bytes / median_with_threads(quote(hr(x)), pool_env, default_threads) / 1e9
one_process_rate <- process_bytes / median_with_threads(quote(hr(x)), pool_env, 1) / 1e9
process_script <- tempfile("dravelkin-process-", fileext = ".R")
process_dir <- tempfile("dravelkin-processes-")
dir.create(process_dir)
writeLines(c(
  sprintf("library(dravelkin, lib.loc = %s)", deparse(library_dir)),
  "args <- commandArgs(trailingOnly = TRUE)",
  "options(dravelkin.threads = 1)",
  "set.seed(as.integer(args[2]))",
  sprintf("x <- as.raw(sample(0:255, %.0f, replace = TRUE))", process_bytes),
  "invisible(hash_raw(x))",
  "invisible(file.create(file.path(args[1], paste0('ready-', args[2]))))",
  "while (!file.exists(file.path(args[1], 'go'))) Sys.sleep(0.001)",
  "started <- as.numeric(Sys.time())",
  sprintf("for (i in seq_len(%d)) hash_raw(x)", process_reps),
  "ended <- as.numeric(Sys.time())",
  # Written whole under another name first, so that the file the lead
  # waits for never holds half of it.
  "writeLines(format(c(started, ended), digits = 17), file.path(args[1], paste0('part-', args[2])))",
  "invisible(file.rename(file.path(args[1], paste0('part-', args[2])), file.path(args[1], paste0('time-', args[2]))))"
), process_script)
rscript <- file.path(R.home("bin"), "Rscript")
for (p in seq_len(default_threads)) {
  system2(rscript, c(shQuote(process_script), shQuote(process_dir), p), wait = FALSE)
}
while (length(list.files(process_dir, "^ready-")) < default_threads) Sys.sleep(0.01)
invisible(file.create(file.path(process_dir, "go")))
while (length(list.files(process_dir, "^time-")) < default_threads) Sys.sleep(0.05)
process_times <- vapply(list.files(process_dir, "^time-", full.names = TRUE),
                        function(f) as.numeric(readLines(f)), c(started = 0, ended = 0))
processes_rate <- default_threads * process_reps * process_bytes /
  (max(process_times["ended", ]) - min(process_times["started", ])) / 1e9
processes_own_rate <- sum(process_reps * process_bytes /
                          (process_times["ended", ] - process_times["started", ])) / 1e9
message(sprintf("pool %.2f GB/s, %d processes %.2f GB/s", pool_rate, default_threads, processes_rate))

# ---- hash_diff() -------------------------------------------------------------
# Timed in a fresh R process for each workload, as a user would first try
# it: the windows that hash_diff() compares are garbage that R's collector
# sweeps, and each sweep costs in proportion to every string alive in the
# session, so in this process, which holds the workloads above, the same
# call is slower. That figure is reported beside the target's. Memory is
# checked under a limit on R's vector heap (mem.maxVSize()) of 64 MB above
# what the fresh process holds before the call: the call must finish
# within it. bench::mark() runs without its allocation profile, which
# charges every window of the comparison a stack trace.
install_needed("callr", required = "callr")
fresh_r <- function(fun, args = list()) {
  callr::r(fun, args, libpath = c(library_dir, .libPaths()))
}
# The two values of a workload, made in the process that times them.
make_diff_values <- function(kind, n) {
  set.seed(1)
  if (kind == "doubles") {
    x <- runif(n)
    y <- x
    y[n %/% 2] <- 0.5
  } else {
    x <- sprintf("s%09d", sample.int(1e9, n))
    # A copy that shares no vector with x.
    y <- paste0(x, "")
    if (kind == "changed strings") y[n %/% 2] <- "changed"
  }
  list(x = x, y = y)
}
time_against_hash <- function(kind, n) {
  child <- function(make, kind, n, quick) {
    library(dravelkin)
    h <- dravelkin::hash
    hd <- dravelkin::hash_diff
    env <- list2env(make(kind, n), environment())
    # identical() reads both vectors once: the floor of any comparison.
    m <- bench::mark(exprs = list(hash = quote(h(x)), hash_diff = quote(hd(x, y)),
                                  identical = quote(identical(x, y))), env = env,
                     iterations = NULL, min_iterations = 3, min_time = if (quick) 0.02 else 0.5,
                     check = FALSE, filter_gc = FALSE, memory = FALSE)
    as.numeric(m$median)
  }
  lapply(1:2, function(round) {
    fresh_r(child, list(make = make_diff_values, kind = kind, n = n, quick = quick))
  })
}
diff_n <- size(1e7, 1e4)
string_n <- size(2e6, 2e3)
diff_workloads <- list(doubles = diff_n, "equal strings" = string_n, "changed strings" = string_n)
diff_times <- Map(time_against_hash, names(diff_workloads), diff_workloads)
diff_ratio <- function(name) vapply(diff_times[[name]], function(t) t[2] / t[1], 0)
identical_ratio <- function(name) vapply(diff_times[[name]], function(t) t[2] / t[3], 0)

# The same doubles, timed here, beside this process's strings.
here <- make_diff_values("doubles", diff_n)
here_env <- list2env(here, parent = environment())
here_rounds <- lapply(1:2, function(round) {
  m <- bench::mark(exprs = list(hash = quote(h(x)), hash_diff = quote(hd(x, y))), env = here_env,
                   iterations = NULL, min_iterations = 3, min_time = if (quick) 0.02 else 0.5,
                   check = FALSE, filter_gc = FALSE, memory = FALSE)
  as.numeric(m$median)
})
here_ratio <- vapply(here_rounds, function(t) t[2] / t[1], 0)
rm(here, here_env)

within_heap_limit <- function(call_text, extra_mb) {
  child <- function(call_text, extra_mb) {
    library(dravelkin)
    invisible(gc())
    limit <- gc()[2, 2] + extra_mb
    mem.maxVSize(limit)
    seconds <- system.time(result <- tryCatch({
      eval(str2lang(call_text))
      "finished"
    }, error = conditionMessage))[["elapsed"]]
    # The limit must bite: an allocation above it fails.
    bites <- inherits(tryCatch(numeric(extra_mb * 2^20 / 8), error = identity), "error")
    list(result = result, seconds = seconds, bites = bites)
  }
  fresh_r(child, list(call_text = call_text, extra_mb = extra_mb))
}
sequence_end <- if (quick) "1e6" else "1e9"
heap_calls <- c(
  sprintf("hash_diff(1:%s, 1:%s)", sequence_end, sequence_end),
  sprintf("hash_diff(1:%s, 2:(%s + 1))", sequence_end, sequence_end)
)
heap_runs <- lapply(heap_calls, within_heap_limit, extra_mb = 64)
heap_met <- vapply(heap_runs, function(run) as.numeric(run$result == "finished" && run$bites), 0)

scalars <- as.list(runif(size(1e5, 1e3)))
scalars_changed <- scalars
scalars_changed[[length(scalars) %/% 2]] <- -1
scalar_env <- list2env(list(x = scalars, y = scalars_changed), parent = environment())
scalar_rounds <- lapply(1:2, function(round) measure(list(hash_diff = quote(hd(x, y))), scalar_env))
scalar_seconds <- vapply(scalar_rounds, function(m) m$median, 0)

nested <- function(depth, inner) Reduce(function(x, i) list(x), seq_len(depth), inner)
deep <- size(1e4, 1e3)
deep_seconds <- system.time(deep_diff <- hd(nested(deep, 1L), nested(deep, 2L)))[["elapsed"]]
stopifnot(nrow(deep_diff) == 1, deep_diff$what == "element")
too_deep <- tryCatch(hd(nested(1e5, 1L), nested(1e5, 2L)), error = conditionMessage)

# Lines for the report, made once the tables' formatting is defined.
big <- function(n) format(n, big.mark = ",", scientific = FALSE)
ratio_line <- function(label, name) {
  t <- diff_times[[name]]
  sprintf(paste("* %s: %s of the time of one `hash()` and %s of `identical()`'s (medians %s",
                "against %s and %s, and %s against %s and %s)."),
          label, range_text(diff_ratio(name)), range_text(identical_ratio(name)),
          fmt_time(t[[1]][2]), fmt_time(t[[1]][1]), fmt_time(t[[1]][3]),
          fmt_time(t[[2]][2]), fmt_time(t[[2]][1]), fmt_time(t[[2]][3]))
}
diff_report <- function() c(
  "Each timed in a fresh R process; `bench::mark()` without its allocation profile.", "",
  ratio_line(sprintf("Two vectors of %s doubles that differ in one element", big(diff_n)), "doubles"),
  sprintf("* The same call in this benchmark's own process, beside its workloads' strings: %s of the time of `hash()`.",
          range_text(here_ratio)),
  ratio_line(sprintf("Two equal vectors of %s strings", big(string_n)), "equal strings"),
  ratio_line(sprintf("Two vectors of %s strings that differ in one element", big(string_n)), "changed strings"),
  vapply(seq_along(heap_calls), function(i) {
    run <- heap_runs[[i]]
    sprintf("* `%s` under a vector heap limit of 64 MB above the fresh process's: %s in %.1f s.",
            heap_calls[i], run$result, run$seconds)
  }, ""),
  sprintf("* A list of %s scalars with one change: %s (medians of the two rounds).",
          big(length(scalars)), paste(fmt_time(scalar_seconds), collapse = " and ")),
  sprintf("* Lists nested %s deep, differing at the innermost element: %.2f s, one row.",
          big(deep), deep_seconds),
  sprintf("* Nested 100,000 deep, deeper than `identical()` reaches: hash_diff()'s error, \"%s\".", too_deep)
)
diff_targets <- list(
  list("hash_diff() of 10^7 doubles, one change, <= 3 times identical()", identical_ratio("doubles"), 3, `<=`),
  list("hash_diff() of 2e6 equal strings <= 2 times hash()", diff_ratio("equal strings"), 2, `<=`),
  list("hash_diff() of 2e6 strings, one change, <= 3 times hash()", diff_ratio("changed strings"), 3, `<=`),
  list(paste(heap_calls[1], "within 64 MB"), heap_met[1], 1, `==`),
  list(paste(heap_calls[2], "within 64 MB"), heap_met[2], 1, `==`),
  list("hash_diff() of 10^5 scalars < 1 s", scalar_seconds, 1, `<`)
)

# ---- The tables --------------------------------------------------------------
fmt_time <- function(t) format(bench::as_bench_time(t))
fmt_bytes <- function(b) format(bench::as_bench_bytes(b))
# A ratio with the digits that tell: two decimals in the usual range, three
# significant digits for large ratios ("184264.53" says no more than
# "184,000") and two for small ones (0.00019, not 0.00).
fmt_ratio <- function(x, digits = 2) {
  if (is.na(x)) return("")
  if (x >= 100) return(format(signif(x, 3), big.mark = ",", scientific = FALSE))
  if (x < 0.1) return(format(signif(x, 2), scientific = FALSE))
  format(round(x, digits), nsmall = digits)
}
tool_row <- function(round, tool) round[round$tool == tool, ]
# The one orientation of every figure here, tables and plot: the tool's
# median time over dravelkin's in the same round. Above 1, dravelkin is
# faster; the peer's targets below are stated the same way.
speedup <- function(name, tool, round) {
  rd <- by_name[[name]]$rounds[[round]]
  peer <- tool_row(rd, tool)
  if (nrow(peer) == 0) return(NA_real_)
  peer$median / tool_row(rd, "dravelkin")$median
}
ratio <- function(name, tool, round) 1 / speedup(name, tool, round)
fraction <- function(name, round) speedup(name, "serial step", round)
both_rounds <- function(f, ...) vapply(1:2, function(round) f(..., round = round), 0)

table_lines <- unlist(lapply(results, function(res) {
  vapply(res$rounds, function(rd) {
    ours <- tool_row(rd, "dravelkin")
    cells <- vapply(peer_names, function(p) {
      peer <- tool_row(rd, p)
      if (nrow(peer) == 0) return("")
      sprintf("%s / %s (%s)", fmt_time(peer$median), fmt_time(peer$min), fmt_ratio(peer$median / ours$median))
    }, "")
    serial_row <- tool_row(rd, "serial step")
    paste0("| ", paste(c(
      if (rd$round[1] == 1) res$name else "", if (rd$round[1] == 1) format(res$bytes, big.mark = ",", scientific = FALSE) else "",
      rd$round[1], sprintf("%s / %s", fmt_time(ours$median), fmt_time(ours$min)), cells,
      sprintf("%.2f", serial_row$median / ours$median), fmt_bytes(ours$mem)
    ), collapse = " | "), " |")
  }, "")
}))
table_header <- c(
  paste0("| workload | stream bytes | round | dravelkin | ", paste(peer_names, collapse = " | "),
         " | serial step's time over dravelkin's | allocated |"),
  paste0("|", paste(rep("---", 7 + length(peer_names) - 1), collapse = "|"), "|")
)

range_text <- function(v, digits = 2) {
  if (all(is.na(v))) return("")
  v <- sort(v)
  low <- fmt_ratio(v[1], digits)
  high <- fmt_ratio(v[2], digits)
  if (low == high) low else paste(low, "to", high)
}
# Every workload, in the order measured, for the README as well.
summary_tools <- c("rlang::hash", "digest md5", "digest xxhash64", "secretbase::siphash13")
summary_lines <- vapply(names(by_name), function(name) {
  cells <- vapply(summary_tools, function(tool) range_text(both_rounds(speedup, name, tool)), "")
  sprintf("| %s | %s |", name, paste(cells, collapse = " | "))
}, "")

# ---- The targets -------------------------------------------------------------
targets <- list(
  list(paste(raw_workload, ">= 0.95 of the serial step"), both_rounds(fraction, raw_workload), 0.95, `>=`),
  list("2^24 integers >= 0.95 of the serial step", both_rounds(fraction, "2^24 integers"), 0.95, `>=`),
  list("2^23 doubles >= 0.90 of the serial step", both_rounds(fraction, "2^23 doubles"), 0.90, `>=`),
  list("10^6 strings >= 0.60 of the serial step", both_rounds(fraction, "10^6 strings"), 0.60, `>=`),
  list("list of 10^5 scalars >= 0.50 of the serial step", both_rounds(fraction, "list of 10^5 scalars"), 0.50, `>=`),
  # The peer targets in the same orientation as the tables: rlang::hash()'s
  # time over dravelkin's (at most half of rlang's time is 2 or more).
  list("2^23 doubles: rlang::hash()'s time over dravelkin's >= 2",
       both_rounds(speedup, "2^23 doubles", "rlang::hash"), 2, `>=`),
  list("data frame, 8 numeric columns: rlang::hash()'s time over dravelkin's >= 2",
       both_rounds(speedup, "data frame, 8 numeric columns", "rlang::hash"), 2, `>=`),
  list("2^24 integers: rlang::hash()'s time over dravelkin's >= 0.5",
       both_rounds(speedup, "2^24 integers", "rlang::hash"), 0.5, `>=`),
  list(paste0(raw_workload, ": rlang::hash()'s time over dravelkin's >= 0.5"),
       both_rounds(speedup, raw_workload, "rlang::hash"), 0.5, `>=`),
  list("one thread >= 2.5 times the serial step (64 MB raw, integers, doubles)",
       thread_speedups[, "1"], 2.5, `>=`),
  list(sprintf("default threads (%d) >= 6 times the serial step (64 MB raw, integers, doubles)", default_threads),
       thread_speedups[, "default"], 6, `>=`),
  list(sprintf("the pool on %s >= 0.85 of %d one-thread processes' throughput", thread_label(default_threads), default_threads),
       pool_rate / processes_rate, 0.85, `>=`),
  list("rlang::hash()'s time over dravelkin's >= 1 on every workload (lowest of all)",
       min(vapply(results, function(res) min(both_rounds(speedup, res$name, "rlang::hash")), 0)), 1, `>=`),
  list("iris: rlang::hash()'s time over dravelkin's >= 1.2",
       both_rounds(speedup, "iris", "rlang::hash"), 1.2, `>=`),
  list("nested 1,000 deep: rlang::hash()'s time over dravelkin's >= 1.2",
       both_rounds(speedup, "nested 1,000 deep", "rlang::hash"), 1.2, `>=`),
  list("memory per call on plain vectors <= 1 KB",
       max(vapply(by_name[c("2^23 doubles", "2^24 integers", "10^6 strings", raw_workload)],
                  function(res) max(vapply(res$rounds, function(rd) tool_row(rd, "dravelkin")$mem, 0)), 0)),
       1024, `<=`)
)
route_targets <- c(
  list(list("the route chosen at every length from 512 bytes >= dravelkin on the serial step (slowest)",
            route_slowest, 1, `>=`)),
  if (length(pool_over_one_thread) > 0) {
    list(list("where the pool is chosen, >= the chosen set on one thread (slowest length)",
              min(pool_over_one_thread), 1, `>=`))
  }
)
targets <- c(targets, route_targets, diff_targets)
target_lines <- vapply(targets, function(t) {
  met <- all(t[[4]](t[[2]], t[[3]]))
  sprintf("| %s | %s | %s |", t[[1]], paste(signif(t[[2]], 3), collapse = ", "), if (met) "met" else "**missed**")
}, "")

# A virtual machine's model name may be as short as "AMD EPYC": the family
# and model numbers tell its generation (family 25 model 1 is Zen 3).
cpu <- tryCatch({
  info <- readLines("/proc/cpuinfo")
  field <- function(name) trimws(sub(".*:", "", grep(paste0("^", name, "\\s*:"), info, value = TRUE)[1]))
  sprintf("%s (%s, family %s, model %s, stepping %s)", field("model name"), field("vendor_id"),
          field("cpu family"), field("model"), field("stepping"))
}, error = function(e) "unknown", warning = function(e) "unknown")
# The vector instruction sets that the kernels and the peers may use: the
# ratios depend on them.
cpu_sets <- tryCatch({
  flags <- strsplit(trimws(sub(".*:", "", grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)[1])), " ")[[1]]
  known <- c("sse2", "ssse3", "sse4_1", "sse4_2", "avx", "avx2", "bmi2", "avx512f", "avx512bw", "sha_ni", "aes")
  paste(intersect(known, flags), collapse = ", ")
}, error = function(e) "unknown", warning = function(e) "unknown")

# Each CPU's results are kept under a name of their own, so that a run on
# another CPU adds its figures beside the others' instead of replacing them:
# the vendor, family and model, and the widest vector set the kernels use.
cpu_slug <- tryCatch({
  info <- readLines("/proc/cpuinfo")
  field <- function(name) trimws(sub(".*:", "", grep(paste0("^", name, "\\s*:"), info, value = TRUE)[1]))
  sets <- strsplit(cpu_sets, ", ")[[1]]
  widest <- c("avx2", "sse2")
  sprintf("%s-family%s-model%s-%s", tolower(sub("^(Authentic|Genuine)", "", field("vendor_id"))),
          field("cpu family"), field("model"), c(widest[widest %in% sets], "portable")[1])
}, error = function(e) paste0("unknown-", R.version$arch), warning = function(e) paste0("unknown-", R.version$arch))

report <- c(
  "# Benchmark results", "",
  sprintf("Made by `Rscript bench/run.R%s` on %s, %s, R %s; rlang %s, digest %s, secretbase %s.",
          if (quick) " --quick" else "", format(Sys.Date()), cpu, getRversion(),
          packageVersion("rlang"), packageVersion("digest"), packageVersion("secretbase")), "",
  sprintf("CPU: %s, %d cores; instruction sets: %s. dravelkin built with R's compiler and flags (%s).",
          cpu, parallel::detectCores(), cpu_sets,
          paste(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE), collapse = " ")), "",
  "Every tool is called the same way: a local binding of the function itself, called",
  "with the value inside one `bench::mark()` per workload. Each workload is measured in",
  "two rounds; a compact sequence is made afresh in every call (`1:n`), since",
  "`rlang::hash()` and `digest()` expand it in place. Times are median / minimum. Every",
  "ratio here, in the tables and in the plot, is the tool's median time over",
  "dravelkin's median in the same round: above 1,",
  "dravelkin is faster. The serial step is a bare loop of the two-lane step, one byte",
  "after the other, over as many bytes as the value's digest stream. dravelkin",
  sprintf("runs with its default threads here (%d on this machine, as its route report gives); the section on threads", default_threads),
  "times it on one thread and on several.", "",
  "## Ratios at a glance", "",
  "The peer's time over dravelkin's, lowest to highest of the two rounds (above 1,",
  "dravelkin is faster):", "",
  paste0("| workload | ", paste(summary_tools, collapse = " | "), " |"),
  paste0("|", paste(rep("---", 1 + length(summary_tools)), collapse = "|"), "|"),
  summary_lines, "",
  "## All figures", "",
  table_header, table_lines, "",
  "## Routes by length", "",
  "How a run of each length is fed on this CPU. Each run is timed as a vector of `hash()`",
  "after one of 1 KB, which reads the settings as a longer run met first does (alone, a",
  "run of 512 bytes never reads them), and runs below 64 KB as 64 KB of copies of",
  "one vector in the list, so that a call's own cost is spread over them. The serial step",
  "is its bare loop over as many bytes as the value's stream, in ns per byte; every other",
  "figure is that loop's median time over the way's, both timed in one process (above 1,",
  "the way is faster): dravelkin kept on the serial step (`options(dravelkin.simd =",
  "FALSE)` on one thread), each kernel set forced on one thread (in a process under",
  "`DRAVELKIN_KERNEL_FIT = \"every\"`, where each set runs every run it has blocks for;",
  "\"serial step\" where it has none for the length), the set chosen here on one thread, and",
  "the route chosen with nothing set, as its route report names it, with its figure and",
  "its time against dravelkin on the serial step (at least 1: no slower than that step",
  "through the same call). The last column is the route that the measurement chooses",
  "here instead of the table (`DRAVELKIN_KERNEL_FIT = \"measure\"`), from its report alone.", "",
  paste0("| bytes | serial step (ns/byte) | on the serial step | ",
         paste(paste(route_sets, "1 thread", sep = ", "), collapse = " | "),
         " | chosen, 1 thread | chosen route | its figure | over the serial step's route | measured choice |"),
  paste0("|", paste(rep("---", 8 + length(route_sets)), collapse = "|"), "|"),
  route_lines, "",
  sprintf(paste("The chosen route against dravelkin on the serial step, slowest of all lengths: %.2f.",
                "The first digest that reads the settings in a fresh process took %s with the",
                "table and %s with the measurement (medians of %d processes each): the",
                "measurement costs about %s once per process."),
          route_slowest, fmt_time(first_digest_seconds[["table"]]),
          fmt_time(first_digest_seconds[["measure"]]), if (quick) 2 else 7,
          fmt_time(max(0, first_digest_seconds[["measure"]] - first_digest_seconds[["table"]]))), "",
  "## Threads", "",
  "GB/s of `hash_raw()` on random bytes by size, at each thread setting labelled with the",
  "threads that the package's route report gives for a long run there (settings are cut",
  "to the CPUs this process may use), and of the serial step's bare loop over the same",
  "bytes (medians). Runs of 256 KB and more take the pool where its threads beat one",
  "thread; shorter runs are fed on the calling thread, the way the table above shows for",
  "each length. A call's own cost weighs on the smallest sizes.", "",
  paste0("| bytes | serial step | ", paste(vapply(thread_counts, thread_label, ""), collapse = " | "), " |"),
  paste0("|", paste(rep("---", 2 + length(thread_counts)), collapse = "|"), "|"),
  sprintf("| %s | %s |", format(raw_sizes, big.mark = ",", scientific = FALSE),
          apply(size_rates, 1, function(r) paste(sprintf("%.2f", r), collapse = " | "))), "",
  paste0("Where each setting pays (the smallest size above at which dravelkin on it is at ",
         "least 1.1 times as fast as the serial step): ", paste(crossover_text, collapse = "; "), "."), "",
  paste("The serial step is not the format's bound: a long run's is each core's work per",
        "byte, with threads adding to it as far as the cores, busy with other work or not,",
        "and memory bandwidth (tens of GB/s on a server) allow; the rows above show how it",
        "grows with threads here."), "",
  "The serial step's time over dravelkin's on the 64 MB payloads, the median of three",
  "rounds, each of which times the serial step, one thread and the default threads one",
  "after the other:", "",
  sprintf("| payload | 1 thread | %s (default) |", thread_label(default_threads)), "|---|---|---|",
  sprintf("| %s | %.2f | %.2f |", payloads, thread_speedups[, "1"], thread_speedups[, "default"]), "",
  sprintf(paste("The pool against independent processes: `hash_raw()` of %s MB of random bytes on the",
                "default %s, %.2f GB/s (one thread: %.2f GB/s); %d R %s at once, each",
                "digesting its own copy on one thread, %.2f GB/s together, from the first one's start",
                "to the last one's end (the sum of each one's rate over its own time: %.2f GB/s). The",
                "pool gets %.0f%% of their throughput."),
          format(process_bytes / 2^20), thread_label(default_threads), pool_rate, one_process_rate,
          default_threads, if (default_threads == 1) "process" else "processes",
          processes_rate, processes_own_rate, 100 * pool_rate / processes_rate), "",
  "## hash_diff()", "",
  diff_report(), "",
  "## hash_file() and hash_summary()", "",
  local({
    # hash_file() reads each file whole into a raw vector and digests it;
    # rlang::hash_file() reads in pieces. Both read one file of random
    # bytes from the system's cache (the first call fills it). A summary at
    # depth 1 digests the value and each part once more.
    path <- tempfile("dravelkin-bench-file-")
    writeBin(runif(size(1.25e7, 1.25e4)), path)
    on.exit(unlink(path))
    hf <- dravelkin::hash_file
    rf <- rlang::hash_file
    hs <- dravelkin::hash_summary
    file_env <- list2env(list(path = path), parent = environment())
    file_rounds <- lapply(1:2, function(round) {
      measure(list(hash_file = quote(hf(path)), "rlang::hash_file" = quote(rf(path))), file_env)
    })
    both <- function(rounds, row, field = "median") {
      paste(vapply(rounds, function(m) fmt_time(m[[field]][row]), ""), collapse = " and ")
    }
    summary_lines <- vapply(c("mtcars", "data frame, 8 numeric columns", "list of 10^5 scalars"), function(name) {
      env <- list2env(list(x = workloads[[name]]), parent = environment())
      rounds <- lapply(1:2, function(round) measure(list(hash = quote(h(x)), summary = quote(hs(x))), env))
      sprintf("* `hash_summary(x)` of %s: %s, against %s for `hash(x)` (%s times as long); it serializes to %s bytes.",
              name, both(rounds, 2), both(rounds, 1),
              range_text(vapply(rounds, function(m) m$median[2] / m$median[1], 0)),
              big(length(serialize(hs(workloads[[name]]), NULL))))
    }, "")
    c(sprintf(paste("* `hash_file()` of a %s-byte file: %s (medians of the two rounds), against %s for",
                    "`rlang::hash_file()` (its time over ours: %s); allocated %s and %s."),
              big(file.size(path)), both(file_rounds, 1), both(file_rounds, 2),
              range_text(vapply(file_rounds, function(m) m$median[2] / m$median[1], 0)),
              fmt_bytes(file_rounds[[1]]$mem[1]), fmt_bytes(file_rounds[[1]]$mem[2])),
      summary_lines)
  }), "",
  "## Targets", "",
  "| target | measured (both rounds) | |", "|---|---|---|",
  target_lines, "",
  paste("The plot shows the same ratios, averaged over the two rounds: each tool's time over",
        "dravelkin's, right of 1 where dravelkin is faster; ratios beyond its axis sit at the",
        "edge, with their number in the margin. The serial step is drawn for streams of 1 MB",
        "and more only:",
        "below that, one call's fixed cost, not the bytes, decides both times."), "",
  "![Each tool's time per call over dravelkin's](relative-time.png)"
)

# --out=DIR writes the report elsewhere, for instance to look at a quick run's.
out_arg <- sub("^--out=", "", grep("^--out=", commandArgs(trailingOnly = TRUE), value = TRUE))
out_dir <- if (length(out_arg) == 1) {
  out_arg
} else if (quick) {
  tempfile("dravelkin-bench-")
} else {
  file.path("bench", "results", cpu_slug)
}
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
writeLines(report, file.path(out_dir, "RESULTS.md"))

# ---- The plot ----------------------------------------------------------------
# One row per workload; each tool's time per call over dravelkin's (the
# orientation of the tables), averaged over the two rounds, on a log scale:
# right of 1, dravelkin is faster. Each tool has its own height within a
# row, so that two tools with the same ratio never hide each other. The axis
# covers the range where the ratios that matter lie; a ratio beyond it is
# drawn at the edge, and its number is written in the tool's column beyond
# that edge (in the margin), so that numbers neither cover points nor each
# other nor run off the picture. The serial step is drawn only for streams
# of at least 1 MB, where the call's fixed cost no longer decides the time.
plot_tools <- c(peer_names, "serial step")
relative <- t(vapply(results, function(res) {
  vapply(plot_tools, function(tool) mean(vapply(1:2, function(round) speedup(res$name, tool, round), 0)), 0)
}, numeric(length(plot_tools))))
rownames(relative) <- vapply(results, `[[`, "", "name")
serial_shown <- vapply(results, function(res) res$bytes >= 2^20, NA)
relative[!serial_shown, "serial step"] <- NA
relative <- relative[rev(seq_len(nrow(relative))), , drop = FALSE]
colours <- c("#d95f02", "#1b9e77", "#7570b3", "#e7298a", "black")
symbols <- c(19, 17, 15, 18, 124)
axis_range <- c(1 / 30, 30)
heights <- seq(0.24, -0.24, length.out = length(plot_tools))
# Numbers beyond the axis go into the margin of their row, one after the
# other in the tools' order outwards from the edge, each starting where the
# one before ends, so that two never overprint and none covers a point;
# their colour says whose they are.
rows <- seq_len(nrow(relative))

png(file.path(out_dir, "relative-time.png"), width = 1350, height = 900, res = 110)
# The left margin holds the longest workload's name, beside the numbers
# that fall below the axis (6.5 lines).
name_lines <- max(strwidth(rownames(relative), units = "inches", cex = 0.85)) / par("csi")
par(mar = c(10, ceiling(name_lines) + 8, 5, 9))
plot(NA, xlim = axis_range, ylim = c(0.5, nrow(relative) + 0.5), log = "x", yaxt = "n", xaxt = "n",
     xlab = "the tool's time per call over dravelkin's (log scale; right of 1, dravelkin is faster)",
     ylab = "", main = "How many times as long each tool takes as dravelkin, by workload")
ticks <- c(1 / 30, 0.1, 0.3, 1, 3, 10, 30)
axis(1, at = ticks, labels = c("1/30", "0.1", "0.3", "1", "3", "10", "30"))
abline(h = rows - 0.5, col = "grey90")
abline(v = 1, lwd = 2, col = "grey40")
axis(2, at = rows, labels = rownames(relative), las = 1, cex.axis = 0.85, line = 6.5, tick = FALSE)
number <- function(x) format(signif(x, 3), big.mark = ",", scientific = FALSE)
for (j in seq_along(plot_tools)) {
  shown <- pmin(pmax(relative[, j], axis_range[1]), axis_range[2])
  points(shown, rows + heights[j], pch = symbols[j], col = colours[j],
         cex = if (plot_tools[j] == "serial step") 1.2 else 1.1)
}
# On a log axis, user coordinates (and strwidth()) are in log10 units.
gap <- strwidth("0", cex = 0.7)
margin_labels <- function(side) {
  # The frame's edge, a little beyond the axis's range.
  edge <- par("usr")[if (side == "right") 2 else 1]
  for (r in rows) {
    v <- relative[r, ]
    beyond <- which(!is.na(v) & (if (side == "right") v > axis_range[2] else v < axis_range[1]))
    if (side == "left") beyond <- rev(beyond)
    at <- edge + if (side == "right") gap else -gap
    for (j in beyond) {
      label <- number(v[[j]])
      text(10^at, r + heights[j], label, col = colours[j], cex = 0.7, xpd = TRUE,
           adj = if (side == "right") 0 else 1)
      width <- strwidth(label, cex = 0.7) + gap
      at <- at + if (side == "right") width else -width
    }
  }
  if (any(!is.na(relative) & (if (side == "right") relative > axis_range[2] else relative < axis_range[1]))) {
    text(10^edge, nrow(relative) + 0.85, if (side == "right") "beyond 30" else "below 1/30",
         cex = 0.7, xpd = TRUE, adj = if (side == "right") 0 else 1)
  }
}
margin_labels("right")
margin_labels("left")
legend("bottom", inset = c(0, -0.3), xpd = TRUE, ncol = 2, bty = "n",
       legend = c("dravelkin (= 1)", plot_tools[-length(plot_tools)], "the serial step (streams of 1 MB or more)"),
       col = c("grey40", colours), pch = c(NA, symbols), lty = c(1, rep(NA, length(symbols))),
       lwd = c(2, rep(NA, length(symbols))), cex = 0.8)
invisible(dev.off())

writeLines(c(table_header, table_lines, "", target_lines))
message("Wrote ", file.path(out_dir, "RESULTS.md"), " and ", file.path(out_dir, "relative-time.png"))

# The index of every CPU's results, the new one among them.
if (!quick && length(out_arg) == 0) {
  results <- file.path("bench", "results")
  cpus <- sort(list.dirs(results, recursive = FALSE, full.names = FALSE))
  made <- vapply(cpus, function(dir) {
    lines <- readLines(file.path(results, dir, "RESULTS.md"), warn = FALSE)
    sub("^Made by .* on ([0-9-]+), (.*), R .*$", "\\2, run on \\1", grep("^Made by", lines, value = TRUE)[1])
  }, "")
  writeLines(c("# Benchmark results by CPU", "",
               "Each folder holds one run of `Rscript bench/run.R` on one CPU: RESULTS.md and its plot.",
               "A run replaces only its own CPU's folder. KERNEL-STEPS.md, where a folder has one, is",
               "`sh bench/kernel-steps.sh` on the same CPU: what each step of the kernels costs per byte.", "",
               sprintf("* [%s](%s/RESULTS.md): %s%s", cpus, cpus, made,
                       ifelse(file.exists(file.path(results, cpus, "KERNEL-STEPS.md")),
                              sprintf("; [kernel steps](%s/KERNEL-STEPS.md)", cpus), ""))),
             file.path(results, "README.md"))
}

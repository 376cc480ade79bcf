# Benchmarks dravelkin against its peers and against the format's own limit.
#   Rscript bench/run.R           full sizes; writes bench/RESULTS.md and bench/throughput.png
#   Rscript bench/run.R --quick   every workload at small sizes, to keep this script working
# Run from the package root. Installs the peers it lacks and dravelkin from this checkout.
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)

source(file.path("tools", "install-deps.R"))
install_missing(c("cpp4r", "bench", "rlang", "digest"))
has_secretbase <- length(install_missing("secretbase", required = FALSE)) == 0
source(file.path("bench", "stream-size.R"))

r <- file.path(R.home("bin"), "R")
library_dir <- tempfile("dravelkin-bench-lib-")
dir.create(library_dir)
if (system2(r, c("CMD", "INSTALL", "--no-test-load", paste0("--library=", library_dir), "."),
            stdout = FALSE, stderr = FALSE) != 0) {
  stop("R CMD INSTALL failed")
}
library(dravelkin, lib.loc = library_dir)

# The limit loop, compiled with the same flags as the package.
limit_dir <- tempfile("dravelkin-limit-")
dir.create(limit_dir)
file.copy(file.path("bench", "limit.c"), limit_dir)
so <- file.path(limit_dir, paste0("limit", .Platform$dynlib.ext))
if (system2(r, c("CMD", "SHLIB", "-o", so, file.path(limit_dir, "limit.c")),
            stdout = FALSE, stderr = FALSE) != 0) {
  stop("building bench/limit.c failed")
}
limit_digest <- getNativeSymbolInfo("limit_digest", dyn.load(so))
limit <- function(bytes) .Call(limit_digest, bytes)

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
  "2^23 doubles" = runif(size(2^23, 2^13)),
  "2^24 integers" = sample.int(1e9, size(2^24, 2^14), replace = TRUE),
  "10^6 strings" = sprintf("s%09d", sample.int(1e9, size(1e6, 1e3))),
  "list of 10^5 scalars" = as.list(runif(size(1e5, 1e3))),
  "nested 1,000 deep" = Reduce(function(x, i) list(x), seq_len(1000), NULL),
  "1:1e7 (compact)" = 1:size(1e7, 1e4),
  "1:1e8 (compact)" = 1:size(1e8, 1e5)
)
raw_workload <- "64 MB raw (hash_raw)"
raw_bytes <- as.raw(sample(0:255, size(2^26, 2^16), replace = TRUE))

peers <- list(
  "rlang::hash" = function(x) rlang::hash(x),
  "digest xxhash64" = function(x) digest::digest(x, algo = "xxhash64"),
  "digest md5" = function(x) digest::digest(x)
)
if (has_secretbase) peers[["secretbase::siphash13"]] = function(x) secretbase::siphash13(x)
raw_peers <- list(
  "rlang::hash" = function(x) rlang::hash(x),
  "digest xxhash64" = function(x) digest::digest(x, serialize = FALSE, algo = "xxhash64")
)

measure <- function(f, x) {
  m <- bench::mark(f(x), iterations = NULL, min_iterations = 3,
                   min_time = if (quick) 0.02 else 0.5, check = FALSE,
                   filter_gc = FALSE, memory = TRUE)
  list(median = as.numeric(m$median), mem = as.numeric(m$mem_alloc))
}

bench_one <- function(name, x, digest, peer_fns) {
  bytes <- if (identical(digest, hash_raw)) length(x) else stream_size(x)
  stream <- as.raw(sample(0:255, bytes, replace = TRUE))
  ours <- measure(digest, x)
  limit_time <- measure(limit, stream)$median
  peer_times <- vapply(peer_fns, function(f) measure(f, x)$median, 0)
  message(sprintf("%-24s %10.0f bytes  %s", name, bytes, format(bench::as_bench_time(ours$median))))
  list(name = name, bytes = bytes, median = ours$median, mem = ours$mem,
       limit = limit_time, peers = peer_times)
}

stopifnot(identical(limit(raw_bytes[1:1000]), hash_raw(raw_bytes[1:1000])))
results <- c(
  Map(bench_one, names(workloads), workloads, list(hash), list(peers)),
  list(bench_one(raw_workload, raw_bytes, hash_raw, raw_peers))
)

# ---- The table ---------------------------------------------------------------
fmt_time <- function(t) format(bench::as_bench_time(t))
fmt_bytes <- function(b) format(bench::as_bench_bytes(b))
peer_names <- names(peers)
table <- do.call(rbind, lapply(results, function(res) {
  cells <- vapply(peer_names, function(p) {
    if (is.na(res$peers[p])) return("")
    sprintf("%s (%.2f)", fmt_time(res$peers[p]), res$median / res$peers[p])
  }, "")
  c(workload = res$name, "stream bytes" = format(res$bytes, big.mark = ",", scientific = FALSE),
    dravelkin = fmt_time(res$median), cells,
    "fraction of limit" = sprintf("%.2f", res$limit / res$median),
    allocated = fmt_bytes(res$mem))
}))
colnames(table)[4:(3 + length(peer_names))] <- paste0(peer_names, " (ratio)")
markdown <- c(
  paste0("| ", paste(colnames(table), collapse = " | "), " |"),
  paste0("|", paste(rep("---", ncol(table)), collapse = "|"), "|"),
  apply(table, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |"))
)

# ---- The targets -------------------------------------------------------------
by_name <- setNames(results, vapply(results, `[[`, "", "name"))
fraction <- function(name) by_name[[name]]$limit / by_name[[name]]$median
ratio <- function(name, peer) by_name[[name]]$median / by_name[[name]]$peers[[peer]]
targets <- list(
  list(paste(raw_workload, ">= 0.95 of the limit"), fraction(raw_workload), 0.95, `>=`),
  list("2^24 integers >= 0.95 of the limit", fraction("2^24 integers"), 0.95, `>=`),
  list("2^23 doubles >= 0.90 of the limit", fraction("2^23 doubles"), 0.90, `>=`),
  list("10^6 strings >= 0.60 of the limit", fraction("10^6 strings"), 0.60, `>=`),
  list("list of 10^5 scalars >= 0.50 of the limit", fraction("list of 10^5 scalars"), 0.50, `>=`),
  list("NULL <= 0.5 of rlang::hash", ratio("NULL", "rlang::hash"), 0.5, `<=`),
  list("NULL <= 0.1 of digest md5", ratio("NULL", "digest md5"), 0.1, `<=`),
  list("small list <= 0.5 of rlang::hash", ratio("small list", "rlang::hash"), 0.5, `<=`),
  list("small list <= 0.1 of digest md5", ratio("small list", "digest md5"), 0.1, `<=`),
  list("mtcars <= rlang::hash", ratio("mtcars", "rlang::hash"), 1, `<=`),
  list("2^23 doubles faster than digest xxhash64", ratio("2^23 doubles", "digest xxhash64"), 1, `<`),
  list("memory per call on plain vectors <= 1 KB",
       max(vapply(by_name[c("2^23 doubles", "2^24 integers", "10^6 strings", raw_workload)],
                  `[[`, 0, "mem")), 1024, `<=`)
)
target_lines <- vapply(targets, function(t) {
  sprintf("| %s | %.3g | %s |", t[[1]], t[[2]], if (t[[4]](t[[2]], t[[3]])) "met" else "**missed**")
}, "")

cpu <- tryCatch({
  model <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
  trimws(sub(".*:", "", model))
}, error = function(e) "unknown", warning = function(e) "unknown")

report <- c(
  "# Benchmark results", "",
  sprintf("Made by `Rscript bench/run.R%s` on %s, %s, R %s.", if (quick) " --quick" else "",
          format(Sys.Date()), cpu, getRversion()), "",
  "Medians from `bench::mark()`. A peer's ratio is dravelkin's median over the peer's:",
  "below 1, dravelkin is faster. The fraction of the limit is the time of a bare loop of",
  "the two-lane step over as many bytes as the value's digest stream, over dravelkin's time:",
  "1 is the fastest that this digest format allows on this machine.", "",
  markdown, "",
  "## Targets", "",
  "| target | measured | |", "|---|---|---|",
  target_lines, "",
  "![Throughput against input size](throughput.png)"
)

out_dir <- if (quick) tempfile("dravelkin-bench-") else "bench"
dir.create(out_dir, showWarnings = FALSE)
writeLines(report, file.path(out_dir, "RESULTS.md"))

# ---- The plot ----------------------------------------------------------------
png(file.path(out_dir, "throughput.png"), width = 1000, height = 650, res = 110)
bytes <- vapply(results, `[[`, 0, "bytes")
series <- c(list(dravelkin = vapply(results, `[[`, 0, "median"),
                 limit = vapply(results, `[[`, 0, "limit")),
            lapply(setNames(peer_names, peer_names), function(p) {
              vapply(results, function(res) if (is.na(res$peers[p])) NA else res$peers[[p]], 0)
            }))
throughput <- lapply(series, function(t) bytes / t / 2^20)
colours <- c("black", "grey55", "#d95f02", "#1b9e77", "#7570b3", "#e7298a")[seq_along(series)]
o <- order(bytes)
plot(range(bytes), range(unlist(throughput), na.rm = TRUE), type = "n", log = "xy",
     xlab = "digest stream (bytes)", ylab = "throughput (MiB/s of stream)",
     main = "dravelkin, its format's limit and its peers")
for (i in seq_along(series)) {
  lines(bytes[o], throughput[[i]][o], type = "b", pch = 19, col = colours[i],
        lty = if (names(series)[i] == "limit") 2 else 1)
}
legend("bottomright", legend = names(series), col = colours, pch = 19, bty = "n")
invisible(dev.off())

writeLines(c(markdown, "", target_lines))
message("Wrote ", file.path(out_dir, "RESULTS.md"), " and ", file.path(out_dir, "throughput.png"))

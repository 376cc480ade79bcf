#' Digest the bytes of files
#'
#' `hash_file()` digests the bytes of each file, exactly as [hash_raw()]
#' digests them: `hash_file(path)` is `hash_raw(readBin(path, "raw",
#' file.size(path)))`. Neither the file's name nor its time nor its
#' permissions enter the digest, so two files with the same bytes share it.
#'
#' @section Memory:
#' Each file is read whole into memory and digested there, one file after
#' the other: the digest's state lives in its one pass over the bytes and
#' cannot be saved and continued, so a file cannot be read in pieces. A call
#' holds about the size of its largest file (R frees each file's bytes as
#' it needs the memory back). Reading takes most of the time, even from the
#' system's cache: R allocates the vector and fills it. A 100 MB file took
#' 0.110 to 0.116 s, where `rlang::hash_file()`, which reads a file in pieces
#' into a small buffer, took 0.012 s (on an AMD EPYC of family 25, model
#' 1; the package's benchmark, `bench/results/` in its sources, a
#' folder per CPU).
#'
#' A file larger than the limit is refused before any file is read. The
#' limit is `getOption("dravelkin.max_file_bytes")` where set (a number of
#' bytes; `Inf` leaves only R's own limit on the length of a vector), and
#' otherwise half the memory of the machine, or of the process's cgroup
#' where that is smaller (Linux: `/proc/meminfo` and the cgroup's memory
#' limit; macOS: `sysctl hw.memsize`), read once per session. Where the
#' memory cannot be read, only R's limit on the length of a raw vector
#' applies (2^52 - 1 bytes, 2^31 - 1 on a 32-bit R), and a file too large
#' for memory fails in R's allocation with R's own error.
#'
#' The size read is the one the file system reports: a file that reports
#' none though it has bytes (a pipe, a device, the files of `/proc`)
#' digests as empty, as `readBin()` of that size reads it.
#'
#' @param paths A character vector of paths to regular files; `~` is
#'   expanded.
#' @return A character vector of digests (32 lowercase hexadecimal
#'   characters each), one per path, named by `paths` as given.
#'
#'   Every path is checked before any file is read. An `NA`, a path where no
#'   file exists, a directory, a file that this process may not read and a
#'   file above the limit raise an error that names the path and its
#'   position in `paths`, of class `dravelkin_file_error` with field `path`;
#'   so does a file whose size changed while it was read.
#' @seealso [hash_raw()] for the digest of bytes in memory, [digest-format]
#'   for the bytes behind the digest.
#' @export
#' @examples
#' path <- tempfile()
#' writeLines("abc", path)
#' hash_file(path)
#' identical(unname(hash_file(path)), hash_raw(readBin(path, "raw", file.size(path))))
#'
#' # Vectorised, named by the paths
#' other <- tempfile()
#' writeBin(as.raw(1:10), other)
#' hash_file(c(path, other))
#'
#' # A missing file is named
#' try(hash_file(c(path, file.path(tempdir(), "no-such-file"))))
#'
#' # The limit, set low
#' old <- options(dravelkin.max_file_bytes = 2)
#' try(hash_file(path))
#' options(old)
#' unlink(c(path, other))
hash_file <- function(paths) {
  call <- sys.call()
  if (!is.character(paths)) {
    stop(simpleError(sprintf("`paths` must be a character vector of file paths, not %s.",
                             describe_argument(paths)), call))
  }
  limit <- file_size_limit(call)
  sizes <- checked_sizes(paths, limit, call)
  digests <- vapply(seq_along(paths), function(i) digest_file(paths, i, sizes[i], call), "")
  names(digests) <- paths
  digests
}

# Sizes of all the files, after every check that can be made before
# reading: a bad path at the end of a long vector fails the call before the
# first file is read.
checked_sizes <- function(paths, limit, call) {
  # file.size() and dir.exists() cost a tenth of file.info(), which builds
  # a data frame.
  sizes <- file.size(paths)
  directories <- dir.exists(paths)
  readable <- file.access(paths, 4L) == 0L
  for (i in seq_along(paths)) {
    if (is.na(paths[i])) file_error(paths, i, "is NA, not a path", call)
    if (directories[i]) file_error(paths, i, "is a directory, not a file", call)
    if (is.na(sizes[i])) file_error(paths, i, "does not exist", call)
    if (!readable[i]) file_error(paths, i, "cannot be read: this process has no permission to read it", call)
    if (sizes[i] > limit$bytes) {
      file_error(paths, i, sprintf("is %s: hash_file() reads a file whole, and refuses one larger than %s, %s",
                                   format_bytes(sizes[i]), format_bytes(limit$bytes), limit$source), call)
    }
  }
  sizes
}

digest_file <- function(paths, i, size, call) {
  bytes <- tryCatch(readBin(paths[i], "raw", size), error = function(e) {
    file_error(paths, i, paste("could not be read:", conditionMessage(e)), call)
  })
  # A file that grows while it is read would be digested cut short.
  now <- file.size(paths[i])
  if (length(bytes) != size || is.na(now) || now != size) {
    file_error(paths, i, sprintf("changed while it was read: %s bytes when checked, %s read, %s now",
                                 format_position(size), format_position(length(bytes)),
                                 if (is.na(now)) "gone" else format_position(now)), call)
  }
  .Call(`_dravelkin_hash_raw`, bytes)
}

file_error <- function(paths, i, problem, call) {
  path <- paths[i]
  where <- if (length(paths) == 1) "`paths`" else sprintf("paths[%d]", i)
  shown <- encodeString(path, quote = "\"")
  subject <- if (is.na(path)) where else if (length(paths) == 1) shown else sprintf("%s (%s)", shown, where)
  stop(structure(class = c("dravelkin_file_error", "error", "condition"),
                 list(message = sprintf("%s %s.", subject, problem), call = call, path = path)))
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB", "TB", "PB")
  if (is.infinite(bytes)) return("any size")
  power <- if (bytes < 1024) 0 else min(floor(log(bytes, 1024)), length(units) - 1)
  if (power == 0) return(paste(format_position(bytes), "bytes"))
  sprintf("%.1f %s (%s bytes)", bytes / 1024^power, units[power + 1],
          format(bytes, big.mark = ",", scientific = FALSE))
}

# ---- The limit -----------------------------------------------------------------

# The longest raw vector that R can hold.
raw_vector_limit <- function() if (.Machine$sizeof.pointer >= 8) 2^52 - 1 else 2^31 - 1

file_size_limit <- function(call) {
  set <- getOption("dravelkin.max_file_bytes")
  if (!is.null(set)) {
    if (!is.numeric(set) || length(set) != 1 || is.na(set) || set < 0 || !is.null(attributes(set))) {
      stop(simpleError(sprintf("`options(dravelkin.max_file_bytes)` must be a number of bytes of at least 0, not %s.",
                               describe_argument(set)), call))
    }
    if (set > raw_vector_limit()) return(list(bytes = raw_vector_limit(), source = "R's limit on a raw vector"))
    return(list(bytes = set, source = "the limit set by `options(dravelkin.max_file_bytes)`"))
  }
  memory <- machine_memory()
  if (is.na(memory) || memory / 2 > raw_vector_limit()) {
    return(list(bytes = raw_vector_limit(), source = "R's limit on a raw vector"))
  }
  list(bytes = memory / 2, source = paste(
    "half of the memory that this process may use;",
    "set `options(dravelkin.max_file_bytes)` to a number of bytes to allow more"))
}

# The memory that the process may use, in bytes, NA where it cannot be
# read. It changes rarely and costs a few file reads or a process, so it
# is read once per session.
memory_read <- new.env(parent = emptyenv())
machine_memory <- function() {
  if (is.null(memory_read$bytes)) memory_read$bytes <- read_machine_memory()
  memory_read$bytes
}

read_machine_memory <- function() {
  if (file.exists("/proc/meminfo")) {
    total <- tryCatch({
      line <- grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)[1]
      as.numeric(sub("^MemTotal:\\s*([0-9]+) kB.*$", "\\1", line)) * 1024
    }, error = function(e) NA_real_, warning = function(w) NA_real_)
    known <- c(total, cgroup_memory_limit())
    known <- known[!is.na(known)]
    return(if (length(known) == 0) NA_real_ else min(known))
  }
  if (Sys.info()[["sysname"]] == "Darwin") {
    return(tryCatch(as.numeric(system2("sysctl", c("-n", "hw.memsize"), stdout = TRUE, stderr = FALSE)),
                    error = function(e) NA_real_, warning = function(w) NA_real_))
  }
  NA_real_
}

# The tightest memory limit of the process's cgroups, version 2
# (memory.max, "max" when none) or version 1 (memory.limit_in_bytes, a
# number near 2^63 when none), from its cgroup up to the root: in a
# container the path in /proc/self/cgroup is often the host's, while the
# container sees its own cgroup at the mount's root. NA where none is set.
cgroup_memory_limit <- function() {
  lines <- tryCatch(readLines("/proc/self/cgroup"), error = function(e) character(), warning = function(w) character())
  limits <- numeric()
  for (line in lines) {
    fields <- strsplit(line, ":", fixed = TRUE)[[1]]
    if (length(fields) < 3) next
    controllers <- strsplit(fields[2], ",", fixed = TRUE)[[1]]
    path <- paste(fields[-(1:2)], collapse = ":")
    if (fields[2] == "") {
      limits <- c(limits, hierarchy_memory_limit("/sys/fs/cgroup", path, "memory.max"))
    } else if ("memory" %in% controllers) {
      limits <- c(limits, hierarchy_memory_limit(file.path("/sys/fs/cgroup", fields[2]), path,
                                                 "memory.limit_in_bytes"))
    }
  }
  limits <- limits[!is.na(limits) & limits < 2^62]
  if (length(limits) == 0) NA_real_ else min(limits)
}

hierarchy_memory_limit <- function(mount, path, file) {
  tightest <- NA_real_
  repeat {
    value <- suppressWarnings(tryCatch(as.numeric(readLines(file.path(paste0(mount, path), file), n = 1L)),
                                       error = function(e) NA_real_))
    if (length(value) == 1 && !is.na(value) && (is.na(tightest) || value < tightest)) tightest <- value
    if (path %in% c("", "/")) break
    path <- dirname(path)
  }
  tightest
}

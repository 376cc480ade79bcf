write_file <- function(bytes) {
  path <- withr::local_tempfile(.local_envir = parent.frame())
  writeBin(bytes, path)
  path
}

read_whole <- function(path) hash_raw(readBin(path, "raw", file.size(path)))

test_that("a file digests as hash_raw() of its bytes", {
  set.seed(37)
  cases <- list(
    "empty" = raw(),
    "one byte" = as.raw(0),
    "text with CR LF and NUL bytes" = c(charToRaw("a\r\nb\n"), as.raw(c(0, 0, 255))),
    "every byte value" = as.raw(0:255),
    # Long enough for the threads to take it.
    "300 KB of random bytes" = as.raw(sample(0:255, 3e5, replace = TRUE))
  )
  for (name in names(cases)) {
    path <- write_file(cases[[name]])
    expect_identical(unname(hash_file(path)), read_whole(path), label = name)
    expect_identical(unname(hash_file(path)), hash_raw(cases[[name]]), label = name)
  }
  expect_identical(unname(hash_file(write_file(raw()))), "cbf29ce4842223259e3779b97f4a7c15")
})

test_that("a 100 MB file digests as hash_raw() of its bytes, on one thread and on several", {
  skip_under_memcheck("a 100 MB file, read and digested")
  path <- withr::local_tempfile()
  set.seed(1)
  # The bytes of random doubles: random bytes, without a vector of 10^8
  # integers to draw them.
  writeBin(runif(1.25e7), path)
  expect_identical(file.size(path), 1e8)
  expected <- read_whole(path)
  for (threads in c(1, 3)) {
    withr::with_options(list(dravelkin.threads = threads), {
      expect_identical(unname(hash_file(path)), expected, label = paste(threads, "threads"))
    })
  }
})

test_that("paths are digested in turn and name the result, as given", {
  a <- write_file(charToRaw("a"))
  b <- write_file(charToRaw("b"))
  digests <- hash_file(c(b, a, b))
  expect_identical(names(digests), c(b, a, b))
  expect_identical(unname(digests), c(hash_raw(charToRaw("b")), hash_raw(charToRaw("a")), hash_raw(charToRaw("b"))))
  expect_identical(hash_file(character()), structure(character(), names = character()))
  # Only the bytes count: the same bytes under another name digest alike.
  expect_identical(unname(hash_file(write_file(charToRaw("a")))), unname(digests[2]))
})

test_that("each bad path is named with its position, before any file is read", {
  good <- write_file(charToRaw("x"))
  missing <- file.path(tempdir(), "dravelkin-no-such-file")
  directory <- withr::local_tempdir()
  cases <- list(
    list(NA_character_, NA_character_, "^`paths` is NA, not a path\\.$"),
    list(c(good, NA), NA_character_, "^paths\\[2\\] is NA, not a path\\.$"),
    list(missing, missing, "^\"[^\"]*dravelkin-no-such-file\" does not exist\\.$"),
    list(c(good, good, missing), missing, "^\"[^\"]*dravelkin-no-such-file\" \\(paths\\[3\\]\\) does not exist\\.$"),
    list(c(directory, good), directory, "\\(paths\\[1\\]\\) is a directory, not a file\\.$")
  )
  for (case in cases) {
    err <- caught(hash_file(case[[1]]))
    expect_s3_class(err, "dravelkin_file_error")
    expect_match(conditionMessage(err), case[[3]])
    expect_identical(err$path, case[[2]])
    expect_identical(deparse(conditionCall(err)), "hash_file(case[[1]])")
  }
  for (bad in list(1, NULL, list(good), factor(good))) {
    expect_error(hash_file(bad), "^`paths` must be a character vector of file paths, not ")
  }
})

test_that("a file this process may not read is named", {
  skip_on_os("windows")
  # In a folder that another user may pass through: R's own temporary
  # folder is closed to them.
  folder <- withr::local_tempdir(tmpdir = dirname(tempdir()))
  Sys.chmod(folder, "711")
  path <- file.path(folder, "secret")
  writeBin(charToRaw("secret"), path)
  Sys.chmod(path, "000")
  withr::defer(Sys.chmod(path, "600"))
  if (file.access(path, 4) != 0) {
    err <- caught(hash_file(c(write_file(raw()), path)))
    expect_s3_class(err, "dravelkin_file_error")
    expect_match(conditionMessage(err), "(paths[2]) cannot be read: this process has no permission to read it.",
                 fixed = TRUE)
    expect_identical(err$path, path)
    return()
  }
  # Root reads every file: the check runs in an R process of user nobody.
  skip_if(!nzchar(Sys.which("setpriv")), "this process reads files without permission (root), and setpriv is missing")
  library_dir <- dirname(find.package("dravelkin"))
  code <- sprintf(paste("library(dravelkin, lib.loc = %s);",
                        "cat(tryCatch(hash_file(c(tempfile(), %s)), error = conditionMessage))"),
                  deparse(library_dir), deparse(path))
  shown <- suppressWarnings(system2("setpriv", c("--reuid=65534", "--regid=65534", "--clear-groups",
                                                 file.path(R.home("bin"), "Rscript"), "-e", shQuote(code)),
                                    stdout = TRUE, stderr = TRUE))
  skip_if(!is.null(attr(shown, "status")) && !any(grepl("paths[", shown, fixed = TRUE)),
          paste("user nobody cannot run R with this library:", paste(shown, collapse = " ")))
  # Paths are checked in turn: the missing one first.
  expect_match(paste(shown, collapse = "\n"), "(paths[1]) does not exist.", fixed = TRUE)
  code <- sub("tempfile(), ", "", code, fixed = TRUE)
  shown <- suppressWarnings(system2("setpriv", c("--reuid=65534", "--regid=65534", "--clear-groups",
                                                 file.path(R.home("bin"), "Rscript"), "-e", shQuote(code)),
                                    stdout = TRUE, stderr = TRUE))
  expect_identical(paste(shown, collapse = "\n"),
                   paste(encodeString(path, quote = "\""), "cannot be read: this process has no permission to read it."))
})

test_that("a file above the limit is refused, naming its size and the limit", {
  small <- write_file(as.raw(1:10))
  large <- write_file(as.raw(1:11))
  withr::local_options(dravelkin.max_file_bytes = 10)
  expect_identical(unname(hash_file(small)), hash_raw(as.raw(1:10)))
  err <- caught(hash_file(c(small, large)))
  expect_s3_class(err, "dravelkin_file_error")
  expect_identical(err$path, large)
  expect_match(conditionMessage(err), paste0(
    "(paths[2]) is 11 bytes: hash_file() reads a file whole, and refuses one larger than 10 bytes, ",
    "the limit set by `options(dravelkin.max_file_bytes)`."), fixed = TRUE)
  withr::local_options(dravelkin.max_file_bytes = 0)
  expect_identical(unname(hash_file(write_file(raw()))), hash_raw(raw()))
  expect_error(hash_file(small), "refuses one larger than 0 bytes")
})

test_that("the limit's option is checked, and its default is half the memory or R's own", {
  path <- write_file(raw())
  for (bad in list("1e9", -1, NA_real_, c(1, 2), factor(1), TRUE)) {
    withr::with_options(list(dravelkin.max_file_bytes = bad), {
      expect_error(hash_file(path), "^`options\\(dravelkin.max_file_bytes\\)` must be a number of bytes of at least 0, not ")
    })
  }
  withr::local_options(dravelkin.max_file_bytes = NULL)
  limit <- dravelkin:::file_size_limit(NULL)
  expect_true(limit$bytes > 0 && limit$bytes <= 2^52 - 1)
  memory <- dravelkin:::machine_memory()
  if (!is.na(memory)) expect_identical(limit$bytes, min(memory / 2, 2^52 - 1))
})

test_that("the cgroup limit is the tightest on the way up to the root", {
  mount <- withr::local_tempdir()
  dir.create(file.path(mount, "a", "b"), recursive = TRUE)
  writeLines("5000", file.path(mount, "memory.max"))
  writeLines("max", file.path(mount, "a", "b", "memory.max"))
  writeLines("1000", file.path(mount, "a", "memory.max"))
  expect_identical(dravelkin:::hierarchy_memory_limit(mount, "/a/b", "memory.max"), 1000)
  expect_identical(dravelkin:::hierarchy_memory_limit(mount, "/", "memory.max"), 5000)
  # A container sees its own cgroup at the root, under the host's path.
  expect_identical(dravelkin:::hierarchy_memory_limit(mount, "/host/path", "memory.max"), 5000)
  expect_identical(dravelkin:::hierarchy_memory_limit(file.path(mount, "none"), "/a", "memory.max"), NA_real_)
})

# Installs what building, testing and benchmarking dravelkin need and the
# machine lacks.
#   Rscript tools/install-deps.R [PACKAGE ...]
# installs the LinkingTo and Suggests packages of DESCRIPTION and any
# packages named. Other scripts source this file for install_missing() and
# install_checkout().
#
# It works on a machine that nobody has set up for R:
# * packages go into the first library of R's library path, as
#   install.packages() would choose, unless that library is not writable
#   (the site library, for a user who is not root); then they go into the
#   user's personal library, which is created if it does not exist yet;
# * with no CRAN mirror configured, the first mirror of R's own list is used;
#   a configured one is left alone.
# The screen shows one line per package; every build's output goes to a log
# in the library's folder, whose last lines are shown when a build fails.

# Whether a package is installed in the library path. requireNamespace()
# would say no for a package installed in this session whose dependencies
# were upgraded while an older version of them was loaded.
is_installed <- function(package) nzchar(system.file(package = package))

# The library that install_missing() and install_checkout() install into.
# A personal library that did not exist when R started is not on the library
# path, so it is put there, and into R_LIBS for the R processes started
# from here (R CMD INSTALL, the tests' child processes).
install_library <- function() {
  first <- .libPaths()[1]
  if (file.access(first, 2) == 0) return(first)
  personal <- strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep, fixed = TRUE)[[1]]
  personal <- path.expand(personal[nzchar(personal)][1])
  if (is.na(personal)) {
    stop("Can't install packages: ", first, " is not writable and R_LIBS_USER names no ",
         "personal library. Set R_LIBS to a folder you can write to.", call. = FALSE)
  }
  if (!dir.exists(personal) && !dir.create(personal, recursive = TRUE)) {
    stop("Can't create the personal library ", personal, ".", call. = FALSE)
  }
  .libPaths(c(personal, .libPaths()))
  others <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(c(personal, others[nzchar(others)]), collapse = .Platform$path.sep))
  personal
}

# R without a site profile has the placeholder "@CRAN@" for its CRAN
# repository, and install.packages() then stops. R's own list of mirrors
# ships with R, so its first entry needs no download.
use_a_mirror <- function() {
  repos <- getOption("repos")
  if (length(repos) == 0 || identical(unname(repos["CRAN"]), "@CRAN@")) {
    utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
  }
}

# Each run's builds go into one log beside the packages they install. R's
# own entries in a library that are not packages (00LOCK) start with 00.
build_log <- function(library) file.path(library, "00dravelkin-install.log")

start_log <- local({
  started <- character()
  function(log) {
    if (!log %in% started) {
      writeLines(sprintf("Builds of %s", format(Sys.time(), usetz = TRUE)), log)
      started <<- c(started, log)
    }
  }
})

append_to_log <- function(log, title, output) {
  cat(sprintf("\n===== %s\n", title), file = log, append = TRUE)
  if (file.exists(output)) file.append(log, output)
}

# CRAN packages in the dependency tree that build against a library of the
# system when one is there.
system_libraries <- c(
  xml2 = "libxml2 (Debian: libxml2-dev)",
  curl = "libcurl (Debian: libcurl4-openssl-dev)",
  openssl = "OpenSSL (Debian: libssl-dev)",
  png = "libpng (Debian: libpng-dev)",
  systemfonts = "fontconfig and FreeType (Debian: libfontconfig1-dev libfreetype6-dev)",
  textshaping = "HarfBuzz and FriBidi (Debian: libharfbuzz-dev libfribidi-dev)"
)

# The first parenthesised part of `pattern` in the first line that matches,
# or NA.
first_capture <- function(lines, pattern) {
  found <- regmatches(lines, regexec(pattern, lines))
  found <- found[lengths(found) > 0]
  if (length(found) == 0) NA_character_ else found[[1]][2]
}

# What a failed build's output says went wrong, as the end of a sentence
# that begins "Could not install <package>", or "" when it does not say.
# A missing program comes first: fs with its bundled libuv also prints that
# pkg-config found no libuv, which is no failure, and then needs cmake.
failure_cause <- function(package, output) {
  text <- if (file.exists(output)) readLines(output, warn = FALSE) else character()
  program <- first_capture(text, "([[:alnum:]_.+-]+): (command )?not found")
  if (!is.na(program)) {
    why <- if (program == "cmake" && package == "fs") {
      ", with which fs builds its own copy of libuv"
    } else {
      ""
    }
    return(sprintf(": the program %s is missing%s (Debian: apt-get install %s)",
                   program, why, program))
  }
  header <- first_capture(text, "fatal error: ([^:]+): No such file or directory")
  needs <- system_libraries[package]
  if (!is.na(header)) {
    return(sprintf(": the header %s is missing%s", header,
                   if (is.na(needs)) ", from the development files of a system library"
                   else paste0("; it needs the system library ", needs)))
  }
  if (!is.na(needs)) return(paste0(": it needs the system library ", needs))
  if (package == "fs" && !nzchar(Sys.getenv("USE_BUNDLED_LIBUV"))) {
    return(paste0(": it needs the system library libuv (Debian: libuv1-dev), or ",
                  "USE_BUNDLED_LIBUV=1 to build its own copy with cmake"))
  }
  ""
}

stop_for_build <- function(package, output, log) {
  text <- if (file.exists(output)) readLines(output, warn = FALSE) else character()
  last <- utils::tail(text, 15)
  message("The last lines of its build:\n", paste0("  ", last, collapse = "\n"))
  stop(sprintf("Could not install %s%s.\nIts whole build is in %s", package,
               failure_cause(package, output), log), call. = FALSE)
}

# The packages to install, dependencies first: the packages named and
# everything they need that is not installed yet.
install_order <- function(packages, available) {
  order <- character()
  visit <- function(package) {
    if (package %in% order || is_installed(package)) return()
    if (!package %in% rownames(available)) {
      stop(sprintf("Can't install %s: the repositories (%s) do not offer it.", package,
                   paste(getOption("repos"), collapse = ", ")), call. = FALSE)
    }
    needs <- tools::package_dependencies(package, available,
                                         which = c("Depends", "Imports", "LinkingTo"))
    for (dependency in needs[[1]]) visit(dependency)
    order <<- c(order, package)
  }
  for (package in packages) visit(package)
  order
}

install_missing <- function(packages, required = TRUE) {
  missing <- packages[!vapply(packages, is_installed, NA)]
  if (length(missing) == 0) return(invisible(character()))
  library <- install_library()
  use_a_mirror()
  # fs, a dependency of testthat, then builds its bundled libuv instead of
  # needing the system's (it needs cmake for that).
  if (is.na(Sys.getenv("USE_BUNDLED_LIBUV", NA))) Sys.setenv(USE_BUNDLED_LIBUV = "1")
  log <- build_log(library)
  start_log(log)
  outputs <- tempfile("builds")
  dir.create(outputs)
  on.exit(unlink(outputs, recursive = TRUE), add = TRUE)
  available <- utils::available.packages()
  failed <- character()
  # One package at a time, each build on its own, so that each has its own
  # line on the screen and its own part of the log.
  for (package in install_order(missing, available)) {
    message(sprintf("Installing %s %s into %s", package, available[package, "Version"], library))
    suppressWarnings(utils::install.packages(
      package, lib = library, dependencies = FALSE,
      quiet = TRUE, keep_outputs = outputs, Ncpus = 1L
    ))
    output <- file.path(outputs, paste0(package, ".out"))
    append_to_log(log, package, output)
    if (is_installed(package)) next
    if (required) stop_for_build(package, output, log)
    # What depends on it fails in turn and is reported the same way.
    message(sprintf("Could not install %s%s; going on without it (see %s).", package,
                    failure_cause(package, output), log))
    failed <- c(failed, package)
  }
  invisible(failed)
}

# Installs the package in `path` (this checkout) into the same library.
install_checkout <- function(path = ".") {
  library <- install_library()
  log <- build_log(library)
  start_log(log)
  version <- read.dcf(file.path(path, "DESCRIPTION"), fields = "Version")[1, 1]
  message(sprintf("Installing dravelkin %s from this checkout into %s", version, library))
  output <- tempfile("dravelkin", fileext = ".out")
  on.exit(unlink(output), add = TRUE)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", paste0("--library=", shQuote(library)),
                      shQuote(path)),
                    stdout = output, stderr = output)
  append_to_log(log, "dravelkin", output)
  if (status != 0) stop_for_build("dravelkin", output, log)
  invisible(library)
}

declared_packages <- function(description = "DESCRIPTION") {
  fields <- read.dcf(description, fields = c("LinkingTo", "Suggests"))
  declared <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  declared[nzchar(declared)]
}

if (sys.nframe() == 0L) {
  install_missing(unique(c(declared_packages(), commandArgs(trailingOnly = TRUE))))
}

# Installs what building, testing and benchmarking dravelkin need, each
# package at a version that every package depending on it accepts.
#   Rscript tools/install-deps.R [PACKAGE ...]
# installs the LinkingTo and Suggests packages of DESCRIPTION and any
# packages named. Other scripts source this file for install_needed() and
# install_checkout().
#
# remotes resolves the whole dependency tree and compares it with what is
# installed; every package of the tree that is missing or older than the
# repository's current version is then built, dependencies first. The
# repository's current versions accept one another, while a machine's older
# packages (Debian's r-cran-*, say) may be older than a new package needs,
# so bringing the whole tree up to date is what keeps version requirements
# met. Upgrades go into the library chosen below, in front of the older
# copies, never into R's own libraries.
#
# What remotes leaves to this file, for a machine that nobody has set up
# for R:
# * packages go into the first library of R's library path, as
#   install.packages() would choose, unless that library is not writable
#   (the site library, for a user who is not root); then they go into the
#   user's personal library, which is created if it does not exist yet;
# * with no CRAN mirror configured, the first mirror of R's own list is used;
#   a configured one is left alone;
# * packages that only some tests or the benchmark use are optional: one
#   that cannot be installed is named with its cause and the run goes on
#   (those tests skip); a package that the tests cannot run without stops
#   the run with its cause;
# * the screen shows one line per package; every build's output goes to a
#   log in the library's folder.

# What only some tests (which skip without it) or the benchmark use.
optional_packages <- c("bench", "memoise", "cachem", "digest", "secretbase")

# Whether a package is installed in the library path. requireNamespace()
# would say no for a package installed in this session whose dependencies
# were upgraded while an older version of them was loaded.
is_installed <- function(package) nzchar(system.file(package = package))

installed_version <- function(package, library) {
  description <- file.path(library, package, "DESCRIPTION")
  if (!file.exists(description)) return(NA_character_)
  unname(read.dcf(description, fields = "Version")[1, 1])
}

# The library that install_needed() and install_checkout() install into.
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
  if (!dir.exists(personal)) {
    if (!dir.create(personal, recursive = TRUE)) {
      stop("Can't create the personal library ", personal, ".", call. = FALSE)
    }
    message(sprintf("Created the personal library %s (%s is not writable)", personal, first))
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

# The CPUs this process may run on (a taskset or a container may allow
# fewer than the machine has), for parallel builds.
usable_cpus <- function() {
  allowed <- tryCatch(parallel::mcaffinity(), error = function(e) NULL)
  n <- if (length(allowed) > 0) length(allowed) else parallel::detectCores()
  if (is.na(n) || n < 1) 1L else as.integer(n)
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
# that begins "Could not install <package>". It never comes back empty:
# where the output names no cause, it says where the output is.
failure_cause <- function(package, output, log) {
  text <- if (file.exists(output)) readLines(output, warn = FALSE) else character()
  dependency <- first_capture(text, "dependency [^[:alnum:]]*([[:alnum:].]+)[^[:alnum:]]* is not available")
  if (!is.na(dependency)) return(sprintf(": it needs %s, which could not be installed", dependency))
  # A missing program comes first: fs with its bundled libuv also prints
  # that pkg-config found no libuv, which is no failure, and then needs cmake.
  program <- first_capture(text, "([[:alnum:]_.+-]+): (command )?not found")
  if (!is.na(program)) {
    why <- if (program == "cmake" && package == "fs") ", with which fs builds its own copy of libuv" else ""
    return(sprintf(": the program %s is missing%s (Debian: apt-get install %s)", program, why, program))
  }
  header <- first_capture(text, "fatal error: ([^:]+): No such file or directory")
  needs <- system_libraries[package]
  if (!is.na(header)) {
    return(sprintf(": the header %s is missing%s", header,
                   if (is.na(needs)) ", from the development files of a system library"
                   else paste0("; it needs the system library ", needs)))
  }
  if (!is.na(needs)) return(paste0(": it needs the system library ", needs))
  error <- first_capture(text, "^(ERROR: .*|Error[ :].*)$")
  if (!is.na(error)) return(sprintf(" (its build says \"%s\"; the whole build is in %s)", error, log))
  if (length(text) == 0) return(sprintf(": its build wrote nothing (see %s)", log))
  sprintf(": its build failed without naming a cause (the whole build is in %s)", log)
}

# remotes comes first, alone: it is one package with no dependencies, so
# it installs wherever R does.
ensure_remotes <- function(library, log, outputs) {
  if (is_installed("remotes")) return(invisible())
  message(sprintf("Installing remotes, which resolves the other packages' versions, into %s", library))
  suppressWarnings(utils::install.packages("remotes", lib = library, quiet = TRUE,
                                           keep_outputs = outputs))
  output <- file.path(outputs, "remotes.out")
  append_to_log(log, "remotes", output)
  if (!is_installed("remotes")) {
    stop(sprintf("Could not install remotes%s.", failure_cause("remotes", output, log)), call. = FALSE)
  }
}

# The packages named and everything they depend on (Depends, Imports and
# LinkingTo, all the way down), with what is installed and what the
# repository offers. Base packages such as utils and parallel come with R
# and are not in it.
dependency_tree <- function(packages) {
  tree <- as.data.frame(remotes::package_deps(packages, dependencies = NA))
  tree[c("package", "installed", "available", "diff")]
}

# Why the repository offers no installable version of a package: either it
# does not have it, or its current version needs a newer R than this one
# (install.packages() leaves such versions out of what it offers).
unavailable_cause <- function(package) {
  every <- utils::available.packages(filters = list())
  if (!package %in% rownames(every)) {
    return(sprintf("the repositories (%s) do not offer it", paste(getOption("repos"), collapse = ", ")))
  }
  needs_r <- first_capture(every[package, "Depends"], "R \\(([^)]*)\\)")
  if (!is.na(needs_r)) {
    return(sprintf("its current version, %s, needs R %s and this is R %s",
                   every[package, "Version"], needs_r, getRversion()))
  }
  sprintf("the repositories offer version %s but not for this platform", every[package, "Version"])
}

# Installs `packages` and the tree they need, so that every version
# requirement in it is met. A failure among `required` (or what they need)
# stops with its cause; any other failure is reported on one line and the
# run goes on. Returns the packages that could not be installed.
install_needed <- function(packages, required = setdiff(packages, optional_packages)) {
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
  ensure_remotes(library, log, outputs)

  tree <- dependency_tree(packages)
  needed_by_required <- dependency_tree(required)$package
  unavailable <- tree$package[is.na(tree$available)]
  build <- tree[!is.na(tree$available) & (is.na(tree$installed) | tree$diff < 0), ]
  failed <- character()
  causes <- character()
  for (package in unavailable) {
    if (!is_installed(package)) {
      failed <- c(failed, package)
      causes[package] <- paste0(": ", unavailable_cause(package))
    }
  }

  if (nrow(build) > 0) {
    cpus <- usable_cpus()
    message(sprintf("Building %d package%s from source into %s on %d CPU%s (log: %s)",
                    nrow(build), if (nrow(build) == 1) "" else "s", library, cpus,
                    if (cpus == 1) "" else "s", log))
    # One call for the whole set: install.packages() builds dependencies
    # before what needs them, in parallel where the CPUs allow.
    suppressWarnings(utils::install.packages(
      build$package, lib = library, dependencies = FALSE, quiet = TRUE,
      keep_outputs = outputs, Ncpus = cpus
    ))
    for (i in seq_len(nrow(build))) {
      package <- build$package[i]
      output <- file.path(outputs, paste0(package, ".out"))
      append_to_log(log, package, output)
      now <- installed_version(package, library)
      if (identical(now, build$available[i])) {
        message(sprintf("  %-12s %-9s %s", package, now,
                        if (is.na(build$installed[i])) "installed"
                        else paste("upgraded from", build$installed[i])))
      } else {
        failed <- c(failed, package)
        causes[package] <- failure_cause(package, output, log)
      }
    }
  }

  for (package in failed) {
    if (package %in% needed_by_required) next
    message(sprintf("  %-12s could not be installed%s; going on without it, and the tests that use it skip",
                    package, causes[package]))
  }
  blocking <- intersect(failed, needed_by_required)
  if (length(blocking) > 0) {
    stop(paste0(sprintf("Could not install %s%s.", blocking, causes[blocking]), collapse = "\n"),
         "\nThis run needs ", if (length(blocking) == 1) "it" else "them", " (for ",
         paste(required, collapse = ", "), ") and stops here.", call. = FALSE)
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
  if (status != 0) {
    text <- readLines(output, warn = FALSE)
    message("The last lines of its build:\n", paste0("  ", utils::tail(text, 15), collapse = "\n"))
    stop(sprintf("Could not install dravelkin%s.", failure_cause("dravelkin", output, log)), call. = FALSE)
  }
  invisible(library)
}

declared_packages <- function(description = "DESCRIPTION") {
  fields <- read.dcf(description, fields = c("LinkingTo", "Suggests"))
  declared <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  declared[nzchar(declared)]
}

if (sys.nframe() == 0L) {
  install_needed(unique(c(declared_packages(), commandArgs(trailingOnly = TRUE))))
}

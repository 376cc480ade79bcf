# Installs what building, testing and benchmarking dravelkin need and the
# machine lacks, from the repositories that R is configured with.
#   Rscript tools/install-deps.R [PACKAGE ...]
# installs the LinkingTo and Suggests packages of DESCRIPTION and any
# packages named; other scripts source this file for install_missing().

# Whether a package is installed in the library path. requireNamespace()
# would say no for a package installed in this session whose dependencies
# were upgraded while an older version of them was loaded.
is_installed <- function(package) nzchar(system.file(package = package))

# System libraries that CRAN packages in the dependency tree build against.
system_libraries <- c(
  fs = "libuv (Debian: libuv1-dev), or set USE_BUNDLED_LIBUV=1 to build fs's own copy",
  xml2 = "libxml2 (Debian: libxml2-dev)",
  curl = "libcurl (Debian: libcurl4-openssl-dev)",
  openssl = "OpenSSL (Debian: libssl-dev)",
  png = "libpng (Debian: libpng-dev)",
  systemfonts = "fontconfig and FreeType (Debian: libfontconfig1-dev libfreetype6-dev)",
  textshaping = "HarfBuzz and FriBidi (Debian: libharfbuzz-dev libfribidi-dev)"
)

install_missing <- function(packages, required = TRUE) {
  missing <- packages[!vapply(packages, is_installed, NA)]
  if (length(missing) == 0) return(invisible(character()))
  # fs, a dependency of testthat, then builds its bundled libuv instead of
  # needing the system's.
  if (is.na(Sys.getenv("USE_BUNDLED_LIBUV", NA))) Sys.setenv(USE_BUNDLED_LIBUV = "1")
  failed <- character()
  # One package at a time, each build on its own: parallel builds interleave
  # their logs and lose track of them.
  for (package in missing) {
    if (is_installed(package)) next
    message("Installing ", package)
    broken <- character()
    withCallingHandlers(
      utils::install.packages(package, Ncpus = 1L),
      warning = function(w) {
        text <- conditionMessage(w)
        if (grepl("had non-zero exit status", text)) {
          broken <<- c(broken, sub(".*package [^[:alnum:]]*([[:alnum:].]+).*", "\\1", text))
        }
      }
    )
    if (!is_installed(package)) failed <- c(failed, package)
    if (required && !is_installed(package)) {
      culprit <- if (length(broken) > 0) broken[1] else package
      what <- if (culprit == package) culprit else sprintf("%s (for %s)", culprit, package)
      needs <- system_libraries[culprit]
      stop(if (is.na(needs)) {
        sprintf("Could not install %s; its build log above names what it needs.", what)
      } else {
        sprintf("Could not install %s: it needs the system library %s.", what, needs)
      }, call. = FALSE)
    }
  }
  invisible(failed)
}

declared_packages <- function(description = "DESCRIPTION") {
  fields <- read.dcf(description, fields = c("LinkingTo", "Suggests"))
  declared <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  declared[nzchar(declared)]
}

if (sys.nframe() == 0L) {
  install_missing(unique(c(declared_packages(), commandArgs(trailingOnly = TRUE))))
}

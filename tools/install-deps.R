# Installs what building, testing and benchmarking dravelkin need and the
# machine lacks, from the repositories that R is configured with.
#   Rscript tools/install-deps.R [PACKAGE ...]
# installs the LinkingTo and Suggests packages of DESCRIPTION and any
# packages named; other scripts source this file for install_missing().

install_missing <- function(packages, required = TRUE) {
  missing <- packages[!vapply(packages, requireNamespace, NA, quietly = TRUE)]
  if (length(missing) == 0) return(invisible(character()))
  message("Installing: ", paste(missing, collapse = ", "))
  install.packages(missing, Ncpus = max(1L, parallel::detectCores() %/% 2L))
  still <- missing[!vapply(missing, requireNamespace, NA, quietly = TRUE)]
  if (required && length(still) > 0) stop("Could not install: ", paste(still, collapse = ", "))
  invisible(still)
}

declared_packages <- function(description = "DESCRIPTION") {
  fields <- read.dcf(description, fields = c("LinkingTo", "Suggests"))
  declared <- trimws(sub("\\(.*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  declared[nzchar(declared)]
}

if (sys.nframe() == 0L) {
  install_missing(unique(c(declared_packages(), commandArgs(trailingOnly = TRUE))))
}

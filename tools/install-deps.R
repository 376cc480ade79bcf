# Installs what building, testing and benchmarking dravelkin need and the
# machine lacks: the LinkingTo and Suggests packages of DESCRIPTION, and any
# extra packages named on the command line. Uses the repositories that R is
# configured with.
fields <- read.dcf("DESCRIPTION", fields = c("LinkingTo", "Suggests"))
declared <- unlist(strsplit(fields[!is.na(fields)], ","))
declared <- trimws(sub("\\(.*", "", declared))
wanted <- unique(c(declared[nzchar(declared)], commandArgs(trailingOnly = TRUE)))
missing <- wanted[!vapply(wanted, requireNamespace, NA, quietly = TRUE)]
if (length(missing) > 0) {
  message("Installing: ", paste(missing, collapse = ", "))
  install.packages(missing, Ncpus = max(1L, parallel::detectCores() %/% 2L))
  still <- missing[!vapply(missing, requireNamespace, NA, quietly = TRUE)]
  if (length(still) > 0) stop("Could not install: ", paste(still, collapse = ", "))
}

# Installs what the tests need, installs dravelkin from this checkout and runs
# its test suite, closing with a line "N passed, N failed, N skipped".
# Run from the package root: Rscript tools/run-tests.R
source(file.path("tools", "install-deps.R"))
install_missing(declared_packages())

status <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-test-load", "--preclean", "."))
if (status != 0) stop("R CMD INSTALL failed")

source(file.path("tools", "run-suite.R"))

# Installs what the tests need, installs dravelkin from this checkout and runs
# its test suite, closing with a line "N passed, N failed, N skipped".
# Packages go where tools/install.R puts them, their builds into a log; a
# package that only some tests use and that cannot be installed is named,
# and those tests skip.
# Run from the package root: Rscript tools/run-tests.R
source(file.path("tools", "install-deps.R"))
install_needed(declared_packages())
install_checkout()

source(file.path("tools", "run-suite.R"))

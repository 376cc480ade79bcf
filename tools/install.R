# Installs dravelkin from this checkout, and cpp4r (which it builds against)
# when that is missing or too old, on any machine with R: as root or not,
# with or without a personal library or a configured CRAN mirror (see
# tools/install-deps.R for where packages go). Run from the package root:
#   Rscript tools/install.R
source(file.path("tools", "install-deps.R"))
install_needed("cpp4r")
install_checkout()

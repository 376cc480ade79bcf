#!/usr/bin/env bash
# Builds the package as a big-endian host would take its code paths
# (-DWORDS_BIGENDIAN: integer runs go element by element through shifts) and
# with -ffast-math (which folds isnan() to false), then runs the digest tests
# against that build. Both must give exactly the digests of the normal build.
# Run from anywhere inside the checkout; needs the test dependencies installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib"
flags="-O2 -ffast-math -DWORDS_BIGENDIAN"
cat >"$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
MAKEVARS
cd "$root"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load --preclean --clean --library="$lib" . \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
# The flags must have reached the compiler, or this run proves nothing.
grep -q -- "-ffast-math -DWORDS_BIGENDIAN" "$work/install.log" ||
  { echo "the portable flags did not reach the compiler:"; cat "$work/install.log"; exit 1; }
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" NOT_CRAN=true Rscript -e '
  files <- c("test-hash.R", "test-hash-raw.R", "test-corpus.R", "test-altrep.R",
             "test-altrep-raw.R", "test-properties.R", "test-cache-keys.R")
  failed <- 0
  for (file in files) {
    results <- as.data.frame(testthat::test_file(file.path("tests", "testthat", file),
      package = "dravelkin", load_package = "installed", reporter = "silent"))
    failed <- failed + sum(results$failed) + sum(results$error)
    cat(sprintf("%s: %d expectations, %d failed\n", file, sum(results$nb), sum(results$failed) + sum(results$error)))
  }
  cat(if (failed == 0) "big-endian paths and -ffast-math: the same digests\n"
      else "big-endian paths and -ffast-math: digests differ\n")
  quit(status = if (failed == 0) 0 else 1)
'

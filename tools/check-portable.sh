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
# shellcheck source=tools/flagged-build.sh
source "$root/tools/flagged-build.sh"
install_with_flags "$lib" "$work/install.log" "$flags"
# The flags must have reached the compiler, or this run proves nothing.
grep -q -- "-ffast-math -DWORDS_BIGENDIAN" "$work/install.log" ||
  { echo "the portable flags did not reach the compiler:"; cat "$work/install.log"; exit 1; }
cd "$root"
# The tests of digests, through the suite's own runner.
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-suite.R \
  '^(hash|hash-raw|corpus|altrep|altrep-raw|properties|cache-keys)$'
echo "big-endian paths and -ffast-math: the same digests as the normal build"

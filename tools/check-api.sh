#!/usr/bin/env bash
# Compiles the package's C++ sources as current R would (its version test
# says 4.6, C++17) and fails if the objects import an entry point that
# current R reports as non-API (tools/api/non-api.txt). Only object files are
# made; nothing is linked or run.
#   tools/check-api.sh [PACKAGE_DIR]   (default: this checkout)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkg=$(cd "${1:-$here/..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cxx=$(R CMD config CXX17)
read -r -a cxx_words <<<"$cxx"
[ "${#cxx_words[@]}" -gt 0 ] || { echo "R knows no C++17 compiler" >&2; exit 1; }
cpp4r=$(Rscript -e 'cat(system.file("include", package = "cpp4r"))')
[ -n "$cpp4r" ] || { echo "cpp4r is not installed" >&2; exit 1; }
r_include=$(Rscript -e 'cat(R.home("include"))')

for source in "$pkg"/src/*.cpp; do
  "${cxx_words[@]}" -I"$here/api" -I"$r_include" -I"$cpp4r" -I"$pkg/inst/include" \
    -DNDEBUG -DSTRICT_R_HEADERS -DR_NO_REMAP -O2 -fpic \
    -c "$source" -o "$work/$(basename "$source" .cpp).o"
done

imported=$(nm -u "$work"/*.o | awk '$1 == "U" { print $2 }' | sort -u)
non_api=$(grep -v '^#' "$here/api/non-api.txt" | sed '/^$/d' | sort -u)
found=$(comm -12 <(echo "$imported") <(echo "$non_api"))
if [ -n "$found" ]; then
  echo "Non-API entry points of R imported by the package's objects:"
  echo "$found" | sed 's/^/  /'
  exit 1
fi
echo "API check: the objects import $(echo "$imported" | grep -c .) names, none of them non-API"

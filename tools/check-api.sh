#!/usr/bin/env bash
# Compiles the package's C++ sources as current R would (its version test
# says 4.6, C++17) and checks every entry point of R that the objects import:
# none may be one that R reports as non-API (tools/api/non-api.txt, R's own
# list), and each must be on the package's allowlist (tools/api/allowed.txt),
# so that a new call into R is added there on purpose. An import counts as an
# entry point of R when R's shared library exports it, when it is on R's
# non-API list, or when the stand-in header declares it (entry points newer
# than the R installed here). Only object files are made; nothing is linked.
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
libR=$(Rscript -e 'cat(file.path(R.home("lib"), paste0("libR", .Platform$dynlib.ext)))')
[ -f "$libR" ] || { echo "R's shared library is missing: $libR (R built without --enable-R-shlib)" >&2; exit 1; }

for source in "$pkg"/src/*.cpp; do
  "${cxx_words[@]}" -I"$here/api" -I"$r_include" -I"$cpp4r" -I"$pkg/inst/include" \
    -DNDEBUG -DSTRICT_R_HEADERS -DR_NO_REMAP -O2 -fpic \
    -c "$source" -o "$work/$(basename "$source" .cpp).o"
done

names() { grep -v '^#' "$1" | sed '/^$/d' | sort -u; }
nm -u "$work"/*.o | awk '$1 == "U" { print $2 }' | sort -u >"$work/imported"
names "$here/api/non-api.txt" >"$work/non-api"
names "$here/api/allowed.txt" >"$work/allowed"
{
  nm -D --defined-only "$libR" | awk '{ print $NF }'
  cat "$work/non-api"
  sed -n 's/^[^#(]* \**\([A-Za-z_][A-Za-z0-9_]*\)(.*);$/\1/p' "$here/api/Rversion.h"
} | sort -u >"$work/r-names"
comm -12 "$work/imported" "$work/r-names" >"$work/r-imported"

status=0
found=$(comm -12 "$work/r-imported" "$work/non-api")
if [ -n "$found" ]; then
  echo "Non-API entry points of R imported by the package's objects:"
  echo "$found" | sed 's/^/  /'
  status=1
fi
unlisted=$(comm -23 "$work/r-imported" "$work/allowed" | comm -23 - "$work/non-api")
if [ -n "$unlisted" ]; then
  echo "Entry points of R imported by the package's objects but not on tools/api/allowed.txt:"
  echo "$unlisted" | sed 's/^/  /'
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "API check: the objects import $(grep -c . "$work/r-imported") entry points of R, all on the allowlist, none of them non-API"
fi
exit "$status"

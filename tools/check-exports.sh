#!/usr/bin/env bash
# Builds the package without optimisation (-O0 -g, as a debugging build
# is made), where the compiler emits the C++ standard library's inline
# functions as exported weak symbols, and checks that the library exports
# exactly R_init_dravelkin and the two routines of what it defines. The
# suite checks the same of the normal build (test-registration.R).
# Needs an ELF platform (nm -D); run from anywhere inside the checkout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib"
flags="-O0 -g"
# shellcheck source=tools/flagged-build.sh
source "$root/tools/flagged-build.sh"
install_with_flags "$lib" "$work/install.log" "$flags"
# The flags must have reached the compiler, or this run proves nothing.
grep -q -- " -O0 -g" "$work/install.log" ||
  { echo "-O0 -g did not reach the compiler:"; cat "$work/install.log"; exit 1; }
library="$lib/dravelkin/libs/dravelkin.so"
nm -D --defined-only "$library" | awk '{ print $NF }' | LC_ALL=C sort >"$work/exported"
printf '%s\n' R_init_dravelkin _dravelkin_hash _dravelkin_hash_raw | LC_ALL=C sort >"$work/expected"
if ! cmp -s "$work/exported" "$work/expected"; then
  echo "an -O0 build does not export exactly registration and the two routines:"
  diff "$work/expected" "$work/exported" | sed -n -e 's/^> /  exported: /p' -e 's/^< /  missing: /p'
  grep "configure:" "$work/install.log" || true
  exit 1
fi
echo "-O0 -g build: the library exports exactly $(paste -sd ' ' "$work/expected")"

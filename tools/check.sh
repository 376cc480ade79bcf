#!/usr/bin/env bash
# Builds the tarball and runs R CMD check --as-cran on it, without the checks
# that need the network. Fails unless the check ends with no error, no
# warning and no note.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build "$root"
tarball=$(ls dravelkin_*.tar.gz)
export _R_CHECK_CRAN_INCOMING_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
R CMD check --as-cran --no-manual "$tarball"
log=dravelkin.Rcheck/00check.log
status=$(grep '^Status:' "$log" || true)
echo "R CMD check: ${status:-no status line}"
[ "$status" = "Status: OK" ]

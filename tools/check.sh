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
# --as-cran reads configure and cleanup with checkbashisms, and warns where
# it is missing. It is one perl script of Debian's devscripts, whose 46
# dependencies (and an upgrade of perl) the check has no use for: where it
# is not installed, the check takes the script alone from that package.
if ! command -v checkbashisms >/dev/null; then
  apt-get download -qq devscripts 2>/dev/null || { apt-get update -qq && apt-get download -qq devscripts; }
  dpkg-deb -x devscripts_*.deb devscripts
  mkdir bin
  mv devscripts/usr/bin/checkbashisms bin/
  rm -rf devscripts devscripts_*.deb
  export PATH="$work/bin:$PATH"
fi
R CMD check --as-cran --no-manual "$tarball"
log=dravelkin.Rcheck/00check.log
status=$(grep '^Status:' "$log" || true)
echo "R CMD check: ${status:-no status line}"
[ "$status" = "Status: OK" ]

# Sourced by the checks that build the package with extra compiler flags
# (tools/memcheck.sh, tools/check-portable.sh), so that the way such a build
# reaches the compiler is written once.
#   install_with_flags LIBRARY LOG "COMPILE FLAGS" ["LINK FLAGS"]
# installs this checkout into LIBRARY with the flags in place of R's own
# for C and every C++ standard, and prints LOG and fails if the build fails.
# R reads the flags from a user Makevars file, which it is handed through
# R_MAKEVARS_USER for this build only.
install_with_flags() {
  local library=$1 log=$2 flags=$3 link=${4:-}
  local makevars
  makevars=$(mktemp)
  {
    echo "CFLAGS = $flags"
    for standard in CXX CXX11 CXX14 CXX17; do echo "${standard}FLAGS = $flags"; done
    [ -z "$link" ] || echo "LDFLAGS = $link"
  } >"$makevars"
  local status=0
  R_MAKEVARS_USER="$makevars" R CMD INSTALL --no-test-load --preclean --clean \
    --library="$library" "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)" >"$log" 2>&1 || status=$?
  rm -f "$makevars"
  [ "$status" -eq 0 ] || { cat "$log"; return 1; }
}

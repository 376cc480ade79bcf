#!/usr/bin/env bash
# Writes R's site environment file (R_HOME/etc/Renviron.site) as the machine
# has it, with /usr/local/lib/R/site-library replaced by STAND_IN, to OUT.
# With R_ENVIRON=OUT and R_LIBS_SITE="STAND_IN:/usr/lib/R/site-library", R
# then sees the libraries of a fresh machine, where the local site library
# is empty, whatever was installed there by hand; everything else the site
# file sets (on Debian, the compiler flags that R CMD check accepts) stays.
#   tools/fresh-renviron.sh STAND_IN OUT
set -euo pipefail
stand_in=${1:?usage: tools/fresh-renviron.sh STAND_IN OUT}
out=${2:?usage: tools/fresh-renviron.sh STAND_IN OUT}
site="$(R RHOME)/etc/Renviron.site"
if [ -f "$site" ]; then
  sed "s#/usr/local/lib/R/site-library/\\?#$stand_in#g" "$site" >"$out"
else
  : >"$out"
fi
chmod 644 "$out"

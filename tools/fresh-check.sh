#!/usr/bin/env bash
# Runs README's two commands (the first two lines of its ```sh blocks: install
# and digest an example value, then run the tests) in clean clones of this
# repository, on a faithful copy of a fresh machine, twice:
#   user  as a new account that is not root: an empty home (so no personal
#         library), empty R profile and environment files (so no CRAN mirror
#         is configured), and no LANG (so the C locale);
#   root  as root, in a UTF-8 locale, with R's site profile as the machine
#         has it and an empty library in front of R's site library.
# In both, R sees only R's own library and /usr/lib/R/site-library as
# Debian's packages leave it: the machine's /usr/local/lib/R/site-library,
# where earlier runs or a developer may have installed or upgraded packages
# by hand, is replaced by an empty folder (tools/fresh-renviron.sh), so that
# nothing installed by hand can help.
# Prints one line per run with its time and result, and exits non-zero if a
# run failed. Each run's whole output is in its log, whose last lines are
# shown when it fails. Needs root (it creates the account).
#   tools/fresh-check.sh [--keep-root-library DIR]
# With --keep-root-library, the root run installs into DIR and leaves it
# there, so that later checks can use exactly what a fresh machine gets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=""
if [ "${1:-}" = "--keep-root-library" ]; then
  keep=${2:?--keep-root-library needs a folder}
fi
[ "$(id -u)" -eq 0 ] || { echo "fresh-check: run as root (it creates an account)" >&2; exit 1; }

work=$(mktemp -d /tmp/dravelkin-fresh.XXXXXX)
chmod 755 "$work"
user="dravelkin-fresh-$$"
cleanup() {
  pkill -u "$user" 2>/dev/null || true
  userdel -r "$user" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# README's commands, as a reader would copy them.
mapfile -t commands < <(awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$root/README.md")
[ "${#commands[@]}" -ge 2 ] || { echo "fresh-check: README has fewer than two sh commands" >&2; exit 1; }
install_command=${commands[0]}
test_command=${commands[1]}

# The empty stand-in for /usr/local/lib/R/site-library: owned by root and
# not writable by others, like the real one on a fresh machine.
mkdir "$work/site-library"
chmod 755 "$work/site-library"
: >"$work/empty"
chmod 644 "$work/empty"

failed=0
# run NAME ACCOUNT ENVIRONMENT...: both commands in a clean clone, in a
# shell started with nothing but the environment given.
run() {
  local name=$1 account=$2
  shift 2
  local home="$work/$name-home"
  mkdir -p "$home"
  git clone --quiet "$root" "$home/dravelkin"
  [ "$account" = root ] || chown -R "$account:" "$home"
  local log="$work/$name.log"
  : >"$log"
  chmod 666 "$log"
  local script="cd \"\$HOME/dravelkin\" && ($install_command) && ($test_command)"
  local started=$SECONDS status=0
  if [ "$account" = root ]; then
    env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "$@" bash -c "$script" >"$log" 2>&1 || status=$?
  else
    # setpriv, unlike su, passes no environment of its own.
    env -i HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/bash \
      PATH=/usr/local/bin:/usr/bin:/bin "$@" \
      setpriv --reuid="$account" --regid="$account" --init-groups bash -c "$script" >"$log" 2>&1 || status=$?
  fi
  local seconds=$((SECONDS - started))
  local digest closing
  digest=$(grep -m1 -o '"[0-9a-f]\{32\}"' "$log" || echo "no digest")
  closing=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1 || true)
  if [ "$status" -eq 0 ]; then
    printf 'fresh-check %-4s passed in %4d s: digest %s; %s\n' "$name" "$seconds" "$digest" "${closing:-no closing line}"
  else
    printf 'fresh-check %-4s FAILED in %4d s (exit %d); %s\n' "$name" "$seconds" "$status" "${closing:-no closing line}"
    tail -30 "$log" | sed 's/^/  | /'
    failed=1
  fi
  cp "$log" "${FRESH_CHECK_LOGS:-$work}/" 2>/dev/null || true
}

# R's site environment file as the machine has it, but naming the
# stand-in: Debian's adds /usr/local/lib/R/site-library to the library path
# and tells R CMD check which of its own compiler flags to accept.
"$root/tools/fresh-renviron.sh" "$work/site-library" "$work/user.Renviron"
useradd --create-home --home-dir "$work/user-home" --shell /bin/bash "$user"
run user "$user" \
  R_ENVIRON="$work/user.Renviron" R_ENVIRON_USER="$work/empty" \
  R_PROFILE="$work/empty" R_PROFILE_USER="$work/empty" \
  R_LIBS_SITE="$work/site-library:/usr/lib/R/site-library"

root_library="$work/root-site-library"
[ -z "$keep" ] || root_library=$keep
mkdir -p "$root_library"
root_library=$(cd "$root_library" && pwd)
"$root/tools/fresh-renviron.sh" "$root_library" "$work/root.Renviron"
run root root \
  LANG=C.UTF-8 R_ENVIRON="$work/root.Renviron" R_ENVIRON_USER="$work/empty" \
  R_PROFILE_USER="$work/empty" R_LIBS_SITE="$root_library:/usr/lib/R/site-library"

exit "$failed"

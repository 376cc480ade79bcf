#!/usr/bin/env bash
# Builds tools/cross-check/driver.cpp (the format's steps from src/stream.h,
# without R) for other architectures and compares every digest it prints with
# tools/cross-check/expected.txt, the digests this machine computes: a
# big-endian host (s390x), 32-bit x86 with x87 floating point (i686, run
# natively), aarch64, and -ffast-math builds. Then builds tools/feed-check.cpp
# (the fast feed of long runs, on every kernel set the build has and 1 to 8
# threads, against the serial step) for the same targets. s390x and aarch64
# run under qemu-user. Installs the cross compilers and qemu from Debian when
# missing. Prints one line per build and fails on any difference, naming it.
#   tools/cross-check.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

needed=()
for tool in s390x-linux-gnu-g++:g++-s390x-linux-gnu i686-linux-gnu-g++:g++-i686-linux-gnu \
  aarch64-linux-gnu-g++:g++-aarch64-linux-gnu qemu-s390x:qemu-user qemu-aarch64:qemu-user; do
  command -v "${tool%%:*}" >/dev/null || needed+=("${tool#*:}")
done
if [ "${#needed[@]}" -gt 0 ]; then
  echo "Installing ${needed[*]} from Debian"
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-check: needs ${needed[*]}; run as root or install them first" >&2
    exit 1
  fi
  apt-get update -qq >"$work/apt.log" 2>&1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(printf '%s\n' "${needed[@]}" | sort -u) \
    >>"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
fi

expected="$here/cross-check/expected.txt"
failed=0
# name, compiler, flags, runner
check() {
  local name=$1 compiler=$2 flags=$3 runner=$4
  local program="$work/driver-${name//[^a-z0-9]/-}"
  # shellcheck disable=SC2086
  "$compiler" -std=c++14 -O2 -Wall -Werror $flags -I"$root/src" \
    "$here/cross-check/driver.cpp" -o "$program"
  # shellcheck disable=SC2086
  $runner "$program" >"$program.txt"
  local cases differ
  cases=$(wc -l <"$expected")
  differ=$(paste "$expected" "$program.txt" |
    awk -F '\t' '$1 != $3 || $2 != $4 { print "  " $1 ": " $4 " instead of " $2 }')
  if [ -n "$differ" ] || [ "$(wc -l <"$program.txt")" -ne "$cases" ]; then
    echo "$name: $cases cases, $(echo "$differ" | grep -c .) differ"
    echo "$differ"
    failed=1
  else
    echo "$name: $cases cases, 0 differ"
  fi
}

native=${CXX:-g++}
check "x86-64" "$native" "" ""
check "x86-64 -O0" "$native" "-O0" ""
check "x86-64 -ffast-math" "$native" "-ffast-math" ""
check "i686 (x87)" i686-linux-gnu-g++ "-march=i686 -mfpmath=387 -static" ""
check "i686 (x87) -ffast-math" i686-linux-gnu-g++ "-march=i686 -mfpmath=387 -ffast-math -static" ""
check "s390x" s390x-linux-gnu-g++ "-static" "qemu-s390x"
check "aarch64" aarch64-linux-gnu-g++ "-static" "qemu-aarch64"

# The fast feed: R-free too, and exact against the serial step everywhere.
feed_sources=("$here/feed-check.cpp" "$root/src/fast-feed.cpp" "$root/src/thread-pool.cpp" "$root/src/feed-route.cpp" "$root/src/kernel-sets.cpp" "$root/src/kernel-fit.cpp"
  "$root"/src/kernels-*.cpp)
check_feed() {
  local name=$1 compiler=$2 flags=$3 runner=$4
  local program="$work/feed-${name//[^a-z0-9]/-}"
  # shellcheck disable=SC2086
  "$compiler" -std=c++14 -O2 -Wall -Werror $flags -I"$root/src" "${feed_sources[@]}" -pthread \
    -o "$program"
  local outcome
  # shellcheck disable=SC2086
  if outcome=$($runner "$program" 3); then
    echo "$name, fast feed: $outcome"
  else
    echo "$name, fast feed: $outcome"
    failed=1
  fi
}
check_feed "x86-64" "$native" "" ""
check_feed "x86-64 -ffast-math" "$native" "-ffast-math" ""
check_feed "i686 (x87)" i686-linux-gnu-g++ "-march=i686 -mfpmath=387 -static" ""
check_feed "s390x" s390x-linux-gnu-g++ "-static" "qemu-s390x"
check_feed "aarch64" aarch64-linux-gnu-g++ "-static" "qemu-aarch64"
exit "$failed"

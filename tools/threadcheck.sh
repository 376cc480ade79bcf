#!/usr/bin/env bash
# Runs the fast feed's driver (tools/feed-check.cpp: the pool and every
# instruction set against the serial step) under ThreadSanitizer. The feed
# and its pool are R-free, so they are checked outside R, which cannot run
# with the sanitizer's runtime preloaded.
#   tools/threadcheck.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-g++}
"$cxx" -std=gnu++14 -g -O1 -fsanitize=thread -fno-omit-frame-pointer -I"$root/src" \
  "$root/tools/feed-check.cpp" "$root/src/fast-feed.cpp" "$root/src/thread-pool.cpp" "$root/src/feed-route.cpp" "$root/src/kernel-sets.cpp" "$root/src/kernel-fit.cpp" \
  "$root"/src/kernels-*.cpp -pthread -o "$work/feed-check"
TSAN_OPTIONS="halt_on_error=1" "$work/feed-check" "${1:-6}"

#!/usr/bin/env bash
# Runs the test suite under memory checkers and fails on any report that
# involves dravelkin's own code (or its test fixture).
#   tools/memcheck.sh valgrind   valgrind memcheck over a normal build
#   tools/memcheck.sh sanitizers a build with AddressSanitizer and UBSan,
#                                leak detection off (R itself never frees
#                                everything at exit)
# Run from anywhere inside the checkout; needs the test dependencies installed.
set -euo pipefail
mode=${1:?usage: tools/memcheck.sh valgrind|sanitizers}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
# The suite skips its gigabyte-sized tests while this is set.
export DRAVELKIN_MEMCHECK="$mode"
cd "$root"
# shellcheck source=tools/flagged-build.sh
source "$root/tools/flagged-build.sh"

case "$mode" in
valgrind)
  command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
  R CMD INSTALL --no-test-load --preclean --clean --library="$lib" . >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  log="$work/valgrind.%p.log"
  suite_status=0
  R -d "valgrind --tool=memcheck --track-origins=yes --log-file=$log" --vanilla --slave \
    -f tools/run-suite.R || suite_status=$?
  # An error block runs from its first line to the next empty line; keep the
  # blocks whose stack passes through our code, named by library or by file:
  # a frame "(file.cpp:line)" of any file in src/ (listed from the directory,
  # so that a new or renamed file counts), the error bridge or the fixture.
  grep -h "ERROR SUMMARY" "$work"/valgrind.*.log | sed -E 's/^==[0-9]+== /valgrind, whole process: /'
  ours=$(cd "$root/src" && ls -- *.cpp *.h | sed 's/[.]/[.]/g' | paste -sd '|' -)
  reports=$(cat "$work"/valgrind.*.log |
    sed -E 's/^==[0-9]+== ?//' |
    awk -v ours="dravelkin|[(/]($ours|bridge[.]hpp|fixture[.]cpp):" \
      'BEGIN { RS = ""; ORS = "\n\n" } $0 ~ ours && !/HEAP SUMMARY|LEAK SUMMARY/' ||
    true)
  ;;
sanitizers)
  flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  install_with_flags "$lib" "$work/install.log" "$flags" "-fsanitize=address,undefined"
  # R is not built with the sanitizers, so their runtime comes first.
  runtime=$(gcc -print-file-name=libasan.so)
  ubsan=$(gcc -print-file-name=libubsan.so)
  suite_status=0
  LD_PRELOAD="$runtime $ubsan" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$work/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/ubsan" \
    R --vanilla --slave -f tools/run-suite.R || suite_status=$?
  reports=$(cat "$work"/asan.* "$work"/ubsan.* 2>/dev/null || true)
  ;;
*)
  echo "unknown mode: $mode" >&2
  exit 2
  ;;
esac

if [ -n "$reports" ]; then
  echo "$mode reports in dravelkin's code:"
  echo "$reports"
  exit 1
fi
echo "$mode: no reports in dravelkin's code"
exit "$suite_status"

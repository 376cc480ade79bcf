#!/usr/bin/env bash
# Fails when a C++ file of the package or of its tools differs from what the
# repository's .clang-format makes of it, naming the files. Reformat with
#   clang-format -i src/*.cpp src/*.h tools/*.cpp tools/cross-check/*.cpp \
#     tests/testthat/fixtures/*.cpp bench/*.cpp
# Installs clang-format from Debian when it is missing and this runs as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang-format >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "check-format: needs clang-format; run as root or install it first" >&2
    exit 1
  fi
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format >/dev/null
fi
files=(src/*.cpp src/*.h tools/*.cpp tools/cross-check/*.cpp tests/testthat/fixtures/*.cpp bench/*.cpp)
unformatted=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  echo "clang-format would change ${#unformatted[@]} of ${#files[@]} files: ${unformatted[*]}"
  exit 1
fi
echo "clang-format: ${#files[@]} files as .clang-format has them"

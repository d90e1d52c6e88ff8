#!/usr/bin/env bash
# Every C and C++ source of the engine, the panel, the tests, the fuzz
# targets and the benchmarks is as the clang-format version that
# .clang-format names formats it. Names each file that is not, and ends
# with status 1; `clang-format-N -i FILE` mends it.
set -eu
root=${1%/}
version=$(sed -nE 's/^# clang-format-version: *([0-9]+)$/\1/p' "$root/.clang-format")
program=clang-format-$version
if [ -z "$version" ] || ! command -v "$program" >/dev/null; then
  echo "format: $program (named in .clang-format) is not installed"
  exit 1
fi
cd "$root"
drifted=$(find src tests bench fuzz panel -name node_modules -prune -o \
            -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | LC_ALL=C sort |
          xargs "$program" --style=file --dry-run 2>&1 | sed -nE 's/^([^:]+):[0-9]+:[0-9]+: (error|warning): .*/\1/p' |
          uniq)
if [ -n "$drifted" ]; then
  echo "format: not as $program formats it:" $drifted
  exit 1
fi
echo "format: ok"

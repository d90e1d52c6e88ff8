#!/usr/bin/env bash
# Which compiler a tree builds with: clang 19 unless the caller names one.
# Configures small trees (the engine's libraries only; nothing is compiled
# but CMake's own compiler checks) in a temporary folder:
# - a new tree with CC and CXX set but empty takes clang 19;
# - a tree GCC 12 configured without its compiler being named (as before
#   clang 19 became the default) makes a plain cmake warn, naming the cached
#   compiler, and scripts/build configures it afresh with clang 19, saying so;
# - a caller who names a compiler keeps it, through scripts/build too, and a
#   GCC 12 tree warns that its build only checks that the tree compiles.
#   compiler_choice.sh SOURCE-DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
small=(-G Ninja -DZELPOR_TESTS=OFF -DZELPOR_BENCH=OFF -DZELPOR_PANEL=OFF)
clang=$(readlink -f "$(command -v clang++-19)")
cached_compiler() {  # tree
  readlink -f "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")"
}

# A new tree, CC and CXX set but empty: nobody named a compiler.
CC= CXX= cmake -S "$source_dir" -B "$work/empty" "${small[@]}" >"$work/empty.log" 2>&1
[ "$(cached_compiler "$work/empty")" = "$clang" ] || fail "empty CC/CXX: $(cached_compiler "$work/empty")"

# A tree GCC configured, named: it keeps GCC, with the warning that its
# build checks only that the tree compiles.
CC=gcc CXX=g++ cmake -S "$source_dir" -B "$work/gcc" "${small[@]}" >"$work/gcc.log" 2>&1
grep -q 'miscompiles some co_await forms' "$work/gcc.log" || fail "no GCC 12 warning: $(cat "$work/gcc.log")"
env -u CC -u CXX cmake -S "$source_dir" -B "$work/gcc" >"$work/again.log" 2>&1
grep -q 'not with clang 19' "$work/again.log" && fail "a named GCC tree is warned about: $(cat "$work/again.log")"
CC=gcc CXX=g++ "$source_dir/scripts/build" "$work/gcc" --target help >"$work/named.log" 2>&1
grep -q 'afresh' "$work/named.log" && fail "scripts/build overrode a named compiler: $(cat "$work/named.log")"
[ "$(cached_compiler "$work/gcc")" = "$(readlink -f "$(command -v g++)")" ] || fail "named GCC not kept"

# The same tree as one configured before clang 19 was the default: its cache
# holds GCC and no word of who named it.
sed -i '/^ZELPOR_COMPILER_NAMED:/d' "$work/gcc/CMakeCache.txt"
env -u CC -u CXX cmake -S "$source_dir" -B "$work/gcc" >"$work/plain.log" 2>&1
grep -q "configured with .*g++, not with clang 19" "$work/plain.log" || fail "plain cmake did not warn: $(cat "$work/plain.log")"
grep -q -- '--fresh' "$work/plain.log" || fail "the warning does not say how to switch"
env -u CC -u CXX "$source_dir/scripts/build" "$work/gcc" "${small[@]:1}" --target help >"$work/build.log" 2>&1
grep -q "^build: .* was configured with .*g++; configuring it afresh with clang 19" "$work/build.log" \
  || fail "scripts/build said nothing: $(cat "$work/build.log")"
[ "$(cached_compiler "$work/gcc")" = "$clang" ] || fail "scripts/build kept $(cached_compiler "$work/gcc")"

# Built again, it stays as it is, with nothing said.
env -u CC -u CXX "$source_dir/scripts/build" "$work/gcc" "${small[@]:1}" --target help >"$work/rebuild.log" 2>&1
grep -q 'afresh' "$work/rebuild.log" && fail "a clang 19 tree configured afresh again"

[ $failures -eq 0 ] && echo "compiler choice: all cases hold"
exit $((failures > 0))

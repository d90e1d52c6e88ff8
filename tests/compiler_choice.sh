#!/usr/bin/env bash
# Which compiler a tree builds with: clang 19 unless the caller names one.
# Configures small trees (the engine's libraries only; nothing is compiled
# but CMake's own compiler checks) in a temporary folder:
# - a new tree with CC and CXX set but empty takes clang 19; clang 19 named
#   for one language is taken for both;
# - a caller who names a compiler keeps it, in CC/CXX or in an option of any
#   spelling, through scripts/build too, and a GCC 12 tree warns that its
#   build only checks that the tree compiles;
# - a tree GCC 12 configured without its compiler being named (as before
#   clang 19 became the default) makes a plain cmake warn, naming the cached
#   compiler, and scripts/build configures it afresh with clang 19, saying
#   so and keeping the tree's own flags and launcher;
# - a tree whose CC/CXX now name another compiler is configured afresh with
#   it by scripts/build (the test command names clang 19 so).
#   compiler_choice.sh SOURCE-DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {  # counted in a file of the case's own process, since the cases run side by side
  echo "FAILED: $*"
  echo x >>"$work/failures-$BASHPID"
}
options=(-DZELPOR_TESTS=OFF -DZELPOR_BENCH=OFF -DZELPOR_PANEL=OFF)
small=(-G Ninja "${options[@]}")
clang=$(readlink -f "$(command -v clang++-19)")
gcc=$(readlink -f "$(command -v g++)")
cached_compiler() {  # tree [language]
  readlink -f "$(command -v "$(sed -n "s/^CMAKE_${2:-CXX}_COMPILER:[A-Z]*=//p" "$1/CMakeCache.txt")")"
}
cache_entry() {  # tree name
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
build() {  # tree log [options...]: scripts/build with no compiler named
  local tree=$1 log=$2
  shift 2
  env -u CC -u CXX "$source_dir/scripts/build" "$tree" "$@" --target help >"$log" 2>&1
}

new_trees() {
  # A new tree, CC and CXX set but empty: nobody named a compiler.
  CC= CXX= cmake -S "$source_dir" -B "$work/empty" "${small[@]}" >"$work/empty.log" 2>&1
  [ "$(cached_compiler "$work/empty")" = "$clang" ] || fail "empty CC/CXX: $(cached_compiler "$work/empty")"

  # clang 19 named for one language only is taken for both.
  for named in C CXX; do
    if [ $named = C ]; then other=CXX; given=(CC=clang-19 CXX=); else other=C; given=(CC= CXX=clang++-19); fi
    env "${given[@]}" cmake -S "$source_dir" -B "$work/one-$named" "${small[@]}" >"$work/one-$named.log" 2>&1
    [ "$(cached_compiler "$work/one-$named" $other)" = "$clang" ] \
      || fail "$named named clang 19, yet $other is $(cached_compiler "$work/one-$named" $other)"
  done
  return 0
}

named_gcc_then_old_tree() {
  # A tree GCC configured, named: it keeps GCC, with the warning that its
  # build checks only that the tree compiles.
  CC=gcc CXX=g++ cmake -S "$source_dir" -B "$work/gcc" "${small[@]}" >"$work/gcc.log" 2>&1
  grep -q 'miscompiles some co_await forms' "$work/gcc.log" || fail "no GCC 12 warning: $(cat "$work/gcc.log")"
  env -u CC -u CXX cmake -S "$source_dir" -B "$work/gcc" >"$work/again.log" 2>&1
  grep -q 'afresh' "$work/again.log" && fail "a named GCC tree is warned about: $(cat "$work/again.log")"
  CC=gcc CXX=g++ "$source_dir/scripts/build" "$work/gcc" --target help >"$work/named.log" 2>&1
  grep -q 'afresh' "$work/named.log" && fail "scripts/build overrode a named compiler: $(cat "$work/named.log")"
  [ "$(cached_compiler "$work/gcc")" = "$gcc" ] || fail "named GCC not kept"

  # The same GCC tree as one configured before clang 19 was the default: its
  # cache holds GCC and no word of who named it. It has flags and a launcher
  # of its own, which a fresh configure keeps.
  sed -i '/^ZELPOR_COMPILER_NAMED:/d' "$work/gcc/CMakeCache.txt"
  env -u CC -u CXX cmake -S "$source_dir" -B "$work/gcc" -DCMAKE_CXX_FLAGS=-DZELPOR_OWN_FLAG \
    -DCMAKE_CXX_COMPILER_LAUNCHER=env >"$work/plain.log" 2>&1
  grep -q "configured with .*g++ (GNU 12" "$work/plain.log" || fail "plain cmake did not warn: $(cat "$work/plain.log")"
  grep -q -- '--fresh' "$work/plain.log" || fail "the warning does not say how to switch"
  build "$work/gcc" "$work/build.log" "${options[@]}"
  grep -q "^build: .* was configured with .*g++, and nobody named it .*; configured it afresh: it builds with .*clang++-19, keeping its CMAKE_CXX_COMPILER_LAUNCHER CMAKE_CXX_FLAGS$" \
    "$work/build.log" || fail "scripts/build said nothing, or not what it kept: $(cat "$work/build.log")"
  [ "$(cached_compiler "$work/gcc")" = "$clang" ] || fail "scripts/build kept $(cached_compiler "$work/gcc")"
  [ "$(cache_entry "$work/gcc" CMAKE_CXX_FLAGS)" = -DZELPOR_OWN_FLAG ] || fail "the tree's flags were dropped"
  [ "$(cache_entry "$work/gcc" CMAKE_CXX_COMPILER_LAUNCHER)" = env ] || fail "the tree's launcher was dropped"
  grep -q 'Warning' "$work/build.log" && fail "the moot warning was shown: $(cat "$work/build.log")"

  # Built again, it stays as it is, with nothing said.
  build "$work/gcc" "$work/rebuild.log" "${options[@]}"
  grep -q 'afresh' "$work/rebuild.log" && fail "a clang 19 tree configured afresh again"
  return 0
}

# A compiler named by an option, however it is spelt, is kept by every
# later scripts/build, with nothing said.
option_spelling() {  # index
  local i=$1 call named
  IFS='|' read -ra named <<<"${spellings[$i]}"
  for call in first second; do
    build "$work/option-$i" "$work/option-$i-$call.log" "${options[@]}" "${named[@]}"
    grep -q 'afresh' "$work/option-$i-$call.log" && fail "${named[*]}, $call call: $(cat "$work/option-$i-$call.log")"
  done
  [ "$(cached_compiler "$work/option-$i")" = "$gcc" ] || fail "${named[*]}: $(cached_compiler "$work/option-$i")"
  return 0
}
spellings=("-DCMAKE_CXX_COMPILER:FILEPATH=$(command -v g++)|-DCMAKE_C_COMPILER:FILEPATH=$(command -v gcc)"
  "-D|CMAKE_CXX_COMPILER=g++|-D|CMAKE_C_COMPILER=gcc")

option_then_clang_named() {
  option_spelling 0
  # A GCC tree whose caller now names clang 19 (as the test command does) is
  # configured afresh with it; named again, nothing more is said.
  for call in first second; do
    CC=clang-19 CXX=clang++-19 "$source_dir/scripts/build" "$work/option-0" --target help >"$work/env-$call.log" 2>&1
  done
  grep -q "^build: .* configured it afresh: it builds with .*clang++-19" "$work/env-first.log" \
    || fail "a GCC tree named clang 19 was not configured afresh: $(cat "$work/env-first.log")"
  [ "$(cached_compiler "$work/option-0")" = "$clang" ] || fail "CC/CXX named clang 19, the tree kept GCC"
  grep -q 'afresh' "$work/env-second.log" && fail "named clang 19 again, configured afresh again"
  return 0
}

# The cases run side by side, each in trees of its own.
# A case that stops on a command that failed leaves no mark of its end.
cases=(new_trees named_gcc_then_old_tree option_then_clang_named "option_spelling 1")
for n in "${!cases[@]}"; do
  (
    ${cases[$n]}
    touch "$work/ended-$n"
  ) &
done
wait
for n in "${!cases[@]}"; do
  [ -f "$work/ended-$n" ] || fail "case '${cases[$n]}' stopped on a command that failed"
done
shopt -s nullglob
failed=("$work"/failures-*)
failures=${#failed[@]}
[ $failures -eq 0 ] && echo "compiler choice: all cases hold"
exit $((failures > 0))

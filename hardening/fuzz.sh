#!/usr/bin/env bash
# libFuzzer over the parts that take bytes: the UTF-8 check and its fault
# descriptions, convert_string, the error-number mapping, and the hand-over
# library's PATH search (with a stand-in for the exec). Each target is
# built with clang (libFuzzer, ASan, UBSan) into build-fuzz/ and run for a
# bounded time from the seed corpus in fuzz/corpus/<target>/; what it finds
# new goes to build-fuzz/corpus/<target>/, never into the repository.
#   bash hardening/fuzz.sh [SECONDS_PER_TARGET]   default 60
#   FUZZ_TARGETS="utf8_fuzzer" bash hardening/fuzz.sh 600
# A crash leaves its input as build-fuzz/crash-* and fails the run; replay it
# with build-fuzz/<target> build-fuzz/crash-<hash>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
targets=${FUZZ_TARGETS:-"utf8_fuzzer convert_string_fuzzer error_number_fuzzer path_search_fuzzer"}
# clang 19 is the first Debian clang whose C++23 mode gives libstdc++ 12 its
# <expected>; the module's sources need it.
cxx=${FUZZ_CXX:-clang++-19}
out=build-fuzz
mkdir -p "$out"

flags=(-std=c++2b -g -O1 -Wall -Wextra -Werror
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -isystem node_modules/node-api-headers/include)

declare -A sources=(
  [utf8_fuzzer]="src/binding/utf8.cpp"
  [convert_string_fuzzer]="src/process/convert_string.cpp src/binding/call_error.cpp"
  [error_number_fuzzer]="src/process/error_number.cpp"
  [path_search_fuzzer]="src/handover/path_search.cpp"
)

for target in $targets; do
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" "fuzz/$target.cpp" ${sources[$target]} -o "$out/$target"
done

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in $targets; do
  work="$out/corpus/$target"
  mkdir -p "$work"
  echo "fuzz: $target for ${seconds}s"
  "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$out/" \
    "$work" "fuzz/corpus/$target" 2>"$out/$target.log" || {
      tail -50 "$out/$target.log"
      echo "fuzz: $target FAILED (log: $out/$target.log)"
      exit 1
    }
  grep -E '^stat::number_of_executed_units|^Done' "$out/$target.log" | tr '\n' ' '
  echo
done
echo "fuzz: no findings"

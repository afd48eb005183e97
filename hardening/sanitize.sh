#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer: builds the library, its
# fault-injection variant, the unit tests and the test helpers into
# build-asan/, runs the native unit tests, then the whole JavaScript suite and
# the concurrency and hostile-value stress tests (short mode) against that
# tree under real Node with the sanitizer runtimes preloaded. Any report
# fails the run: UBSan does not recover, ASan stops at its first finding, and
# LeakSanitizer checks every process at exit (suppressions: lsan.supp).
#   bash hardening/sanitize.sh                      everything
#   bash hardening/sanitize.sh test/js/x.test.js    only these JS files
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-asan
# GCC's uninitialised-use analysis misfires on libstdc++'s <regex> once the
# sanitizers instrument it (std::function moved inside the NFA builder); the
# sanitizers check the real thing at run time.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all -Wno-maybe-uninitialized"

# The suite also loads the package as users require it, which finds the
# library in build/: that tree is built here too, so that this script needs
# no other to have run before it.
flock /tmp/eh-build.lock node scripts/build.js --tests >/dev/null
# A tree configured from another copy of the sources makes CMake refuse.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
flock /tmp/eh-build.lock cmake -S . -B "$dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEXEC_HANDOFF_TESTS=ON -DEXEC_HANDOFF_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
flock /tmp/eh-build.lock cmake --build "$dir" --parallel >/dev/null

# The runtimes g++ linked the addons against. libasan must be the first
# library of the process, ahead of node's own, or it refuses to start.
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:detect_invalid_pointer_pairs=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
supp="$PWD/hardening/lsan.supp"
injected="$PWD/$dir/lsan-injected.supp"
cat "$supp" hardening/lsan-injected.supp >"$injected"

echo "sanitize: native unit tests"
LSAN_OPTIONS="suppressions=$supp:print_suppressions=0" \
  ctest --test-dir "$dir" --output-on-failure

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  # Through a variable, so that set -e sees the lister fail.
  listed=$(node test/support/suites.js js stress)
  mapfile -t files <<<"$listed"
fi
# Files whose fault plans make napi_delete_reference fail keep that
# reference alive on purpose (lsan-injected.supp).
plain=()
keeping=()
for file in "${files[@]}"; do
  if grep -q 'napi_delete_reference@' "$file"; then keeping+=("$file"); else plain+=("$file"); fi
done

run_js() {
  local suppressions=$1
  shift
  [ "$#" -gt 0 ] || return 0
  EXEC_HANDOFF_TEST_BUILD="$dir" STRESS_SHORT=1 LD_PRELOAD="$preload" \
    LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" \
    node --test "$@"
}
echo "sanitize: JavaScript suite and stress tests under the sanitizer runtimes"
run_js "$supp" "${plain[@]}"
run_js "$injected" "${keeping[@]}"
echo "sanitize: no findings"

#!/usr/bin/env bash
# Every hardening check, in order, with the time each took. Each check is
# also a command of its own (see CONTRIBUTING.md's Hardening section).
#   bash hardening/run.sh           full: fuzzing 10 min a target, full soak and stress
#   bash hardening/run.sh --short   CI: fuzzing 60 s a target, short soak and stress
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--short" ]; then
  fuzz_seconds=60
  export STRESS_SHORT=1
  soak=(--short)
else
  fuzz_seconds=600
  unset STRESS_SHORT
  soak=()
fi

step() {
  local started=$SECONDS
  echo "hardening: $*"
  "$@"
  echo "hardening: $1 $2 took $((SECONDS - started)) s"
}

step bash hardening/static.sh
step bash hardening/valgrind.sh
step bash hardening/sanitize.sh
step bash hardening/fuzz.sh "$fuzz_seconds"
# Through a variable, so that set -e sees the lister fail.
listed=$(node test/support/suites.js stress)
mapfile -t stress <<<"$listed"
step node --test "${stress[@]}"
step node test/stress/soak.js "${soak[@]}"
echo "hardening: all checks passed"

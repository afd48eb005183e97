#!/usr/bin/env bash
# Valgrind memcheck over the native unit tests (the GoogleTest binaries of
# build/): any invalid access, use of uninitialised memory, or definite,
# indirect or possible leak fails the run.
#   bash hardening/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."

flock /tmp/eh-build.lock node scripts/build.js --tests >/dev/null

for binary in build/unit_tests build/export_table_tests; do
  [ -x "$binary" ] || continue
  echo "valgrind: $binary"
  valgrind --quiet --tool=memcheck --error-exitcode=1 \
    --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes --child-silent-after-fork=yes \
    --suppressions=hardening/valgrind.supp \
    "$binary" --gtest_brief=1
done
echo "valgrind: no findings"

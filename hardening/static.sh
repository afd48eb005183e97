#!/usr/bin/env bash
# Static checks: clang-tidy (.clang-tidy) over the module's sources, cppcheck
# over the sources and the fuzz targets (suppressions: cppcheck.supp), and
# clang-format (.clang-format) over every C++ source of src/, test/native/,
# test/fault/ and fuzz/. Any finding fails the run.
#   bash hardening/static.sh
#   clang-format-19 -i <file>      to apply the layout
set -euo pipefail
cd "$(dirname "$0")/.."

tidy_dir=build-tidy
# A tree configured from another copy of the sources makes CMake refuse.
if [ -f "$tidy_dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$tidy_dir/CMakeCache.txt"; then
  rm -rf "$tidy_dir"
fi
# Only the compilation database is needed: configure, no build. Linked as
# the prebuilt, so that the glibc stand-ins are in the database too.
flock /tmp/eh-build.lock cmake -S . -B "$tidy_dir" -DCMAKE_BUILD_TYPE=Release \
  -DEXEC_HANDOFF_TESTS=ON -DEXEC_HANDOFF_PREBUILT=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

mapfile -t sources < <(git ls-files 'src/*.cpp')
echo "static: clang-tidy over ${#sources[@]} sources"
# run-clang-tidy takes each argument as a pattern over the database's paths.
run-clang-tidy-19 -quiet -p "$tidy_dir" -j "$(nproc)" "${sources[@]/#/$PWD/}" >"$tidy_dir/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' -A3 "$tidy_dir/clang-tidy.log" | head -100
  echo "static: clang-tidy FAILED (log: $tidy_dir/clang-tidy.log)"
  exit 1
}

echo "static: cppcheck"
cppcheck --quiet --error-exitcode=1 --inline-suppr -j "$(nproc)" \
  --enable=warning,style,performance,portability \
  --std=c++20 --language=c++ --library=posix \
  --suppress=missingIncludeSystem --suppressions-list=hardening/cppcheck.supp \
  -I node_modules/node-api-headers/include src/ fuzz/

mapfile -t formatted < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'test/native/*.cpp' 'test/native/*.hpp' \
  'test/fault/*.cpp' 'test/fault/*.hpp' 'fuzz/*.cpp')
echo "static: clang-format over ${#formatted[@]} files"
clang-format-19 --dry-run --Werror "${formatted[@]}"
echo "static: no findings"

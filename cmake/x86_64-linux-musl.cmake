# Build for Linux x64 with musl (Alpine) on an x86-64 machine, with the g++
# 12 of scripts/musl-toolchain.js; see linux-musl.cmake. CTest runs the test
# programs with the sysroot's musl loader.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(EXEC_HANDOFF_MUSL_TRIPLE x86_64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${EXEC_HANDOFF_MUSL_SYSROOT}/lib/ld-musl-x86_64.so.1;--library-path;${EXEC_HANDOFF_MUSL_RUNTIME}")

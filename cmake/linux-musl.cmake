# The shared part of the musl cross builds (x86_64-linux-musl.cmake,
# aarch64-linux-musl.cmake set EXEC_HANDOFF_MUSL_TRIPLE and the processor,
# then include this). The compiler is the g++ 12 that
# scripts/musl-toolchain.js builds into its cache; scripts/build.js
# --libc=musl passes its prefix:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake \
#         -DEXEC_HANDOFF_MUSL_TOOLCHAIN=$(node scripts/musl-toolchain.js --prefix x64) ...
# A musl build counts as a cross build even on x86-64: the test programs run
# with the sysroot's loader and the toolchain's C++ runtime (the emulator
# below), never with this machine's glibc, and GoogleTest, built for glibc
# only, is left out.
set(CMAKE_SYSTEM_NAME Linux)
# try_compile projects read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EXEC_HANDOFF_MUSL_TOOLCHAIN)
if(NOT EXEC_HANDOFF_MUSL_TOOLCHAIN)
  message(FATAL_ERROR "set EXEC_HANDOFF_MUSL_TOOLCHAIN to the prefix that "
                      "scripts/musl-toolchain.js built (its --prefix)")
endif()
set(EXEC_HANDOFF_MUSL_SYSROOT "${EXEC_HANDOFF_MUSL_TOOLCHAIN}/sysroot")
set(CMAKE_CXX_COMPILER "${EXEC_HANDOFF_MUSL_TOOLCHAIN}/bin/${EXEC_HANDOFF_MUSL_TRIPLE}-g++")
if(NOT EXISTS "${CMAKE_CXX_COMPILER}")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} is missing: run node scripts/musl-toolchain.js")
endif()
set(CMAKE_SYSROOT "${EXEC_HANDOFF_MUSL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${EXEC_HANDOFF_MUSL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The program is started by the sysroot's own loader, with the toolchain's
# shared C++ runtime on its path (qemu-user for another architecture).
# GCC installs them in the 64-bit multilib's directory, ../lib64.
set(EXEC_HANDOFF_MUSL_RUNTIME "${EXEC_HANDOFF_MUSL_TOOLCHAIN}/${EXEC_HANDOFF_MUSL_TRIPLE}/lib64")

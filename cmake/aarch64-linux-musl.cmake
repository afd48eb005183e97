# Cross build for Linux arm64 with musl (Alpine) on an x86-64 machine, with
# the g++ 12 of scripts/musl-toolchain.js; see linux-musl.cmake. CTest runs
# the test programs in qemu-aarch64-static (qemu-user-static) over the musl
# sysroot when it is installed.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(EXEC_HANDOFF_MUSL_TRIPLE aarch64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake")
find_program(EXEC_HANDOFF_QEMU_AARCH64 qemu-aarch64-static)
if(EXEC_HANDOFF_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${EXEC_HANDOFF_QEMU_AARCH64};-L;${EXEC_HANDOFF_MUSL_SYSROOT};-E;LD_LIBRARY_PATH=${EXEC_HANDOFF_MUSL_RUNTIME}")
endif()

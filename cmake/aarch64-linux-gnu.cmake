# Cross build for Linux arm64 on an x86-64 machine with Debian's
# g++-12-aarch64-linux-gnu; the sysroot is the one that package installs.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# CTest runs the test programs in qemu-aarch64-static (qemu-user-static)
# when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(EXEC_HANDOFF_QEMU_AARCH64 qemu-aarch64-static)
if(EXEC_HANDOFF_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${EXEC_HANDOFF_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
endif()

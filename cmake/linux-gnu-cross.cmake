# The shared part of the glibc cross builds with Debian's g++-12-<triplet>
# (arm-linux-gnueabihf.cmake, powerpc64le-linux-gnu.cmake,
# s390x-linux-gnu.cmake, riscv64-linux-gnu.cmake set the processor,
# EXEC_HANDOFF_CROSS_TRIPLET and EXEC_HANDOFF_CROSS_QEMU, then include this).
# The sysroot is the one the compiler's package installs, /usr/<triplet>.
# CTest runs the test programs in the named qemu-user emulator
# (qemu-user-static) over that sysroot when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${EXEC_HANDOFF_CROSS_TRIPLET}-g++-12)
set(CMAKE_FIND_ROOT_PATH /usr/${EXEC_HANDOFF_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(EXEC_HANDOFF_CROSS_QEMU)
  find_program(EXEC_HANDOFF_CROSS_EMULATOR ${EXEC_HANDOFF_CROSS_QEMU})
  if(EXEC_HANDOFF_CROSS_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${EXEC_HANDOFF_CROSS_EMULATOR};-L;/usr/${EXEC_HANDOFF_CROSS_TRIPLET}")
  endif()
endif()

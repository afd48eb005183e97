# Cross build for Linux s390x (IBM Z, big-endian) with Debian's
# g++-12-s390x-linux-gnu; see linux-gnu-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(EXEC_HANDOFF_CROSS_TRIPLET s390x-linux-gnu)
set(EXEC_HANDOFF_CROSS_QEMU qemu-s390x-static)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake")

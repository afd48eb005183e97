# Cross build for Linux ppc64le (IBM Power, little-endian; Node's
# process.arch is ppc64) with Debian's g++-12-powerpc64le-linux-gnu; see
# linux-gnu-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(EXEC_HANDOFF_CROSS_TRIPLET powerpc64le-linux-gnu)
set(EXEC_HANDOFF_CROSS_QEMU qemu-ppc64le-static)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake")

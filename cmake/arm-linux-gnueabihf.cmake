# Cross build for Linux armv7l (32-bit ARM, hard float: Raspberry Pi OS,
# Docker's linux/arm/v7) with Debian's g++-12-arm-linux-gnueabihf; see
# linux-gnu-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(EXEC_HANDOFF_CROSS_TRIPLET arm-linux-gnueabihf)
set(EXEC_HANDOFF_CROSS_QEMU qemu-arm-static)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake")

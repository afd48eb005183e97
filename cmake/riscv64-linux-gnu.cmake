# Cross build for Linux riscv64 with Debian's g++-12-riscv64-linux-gnu; see
# linux-gnu-cross.cmake. No prebuilt ships for it (users there build from
# source) and no official Node runs there: CI builds it to show that the
# sources compile there, and runs the errno and fcntl check in
# qemu-riscv64-static, a C++ program that needs no Node.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(EXEC_HANDOFF_CROSS_TRIPLET riscv64-linux-gnu)
set(EXEC_HANDOFF_CROSS_QEMU qemu-riscv64-static)
include("${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake")

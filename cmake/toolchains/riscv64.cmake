# Cross build for riscv64 with Debian's cross compiler, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CTL_CROSS_TRIPLET riscv64-linux-gnu)
set(CTL_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

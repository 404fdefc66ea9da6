# Cross build for armhf with Debian's cross compiler, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CTL_CROSS_TRIPLET arm-linux-gnueabihf)
set(CTL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

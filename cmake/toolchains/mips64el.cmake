# Cross build for mips64el with Debian's cross compiler, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(CTL_CROSS_TRIPLET mips64el-linux-gnuabi64)
set(CTL_CROSS_QEMU qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

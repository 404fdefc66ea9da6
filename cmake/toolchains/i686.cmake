# Cross build for i686 with Debian's cross compiler, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CTL_CROSS_TRIPLET i686-linux-gnu)
set(CTL_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

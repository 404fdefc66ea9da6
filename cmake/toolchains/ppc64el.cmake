# Cross build for ppc64el with Debian's cross compiler, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CTL_CROSS_TRIPLET powerpc64le-linux-gnu)
set(CTL_CROSS_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Cross build for s390x with Debian's cross compiler, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CTL_CROSS_TRIPLET s390x-linux-gnu)
set(CTL_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

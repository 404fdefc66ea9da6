# The toolchain of every cross build: Debian's cross compiler for
# CTL_CROSS_TRIPLET, its target libraries under /usr/<triplet>, and qemu-user
# (CTL_CROSS_QEMU) to run what was built (CTest's tests, and ctl in the
# end-to-end suites). Each architecture's values are its configure preset's
# (CMakePresets.json, the presets that inherit "cross").
foreach(variable CTL_CROSS_TRIPLET CTL_CROSS_QEMU CTL_CROSS_PROCESSOR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set: configure with an architecture's preset, e.g. cmake --preset s390x")
  endif()
endforeach()
# try_compile's projects read this file again: they need the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CTL_CROSS_TRIPLET CTL_CROSS_QEMU CTL_CROSS_PROCESSOR)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CTL_CROSS_PROCESSOR})
set(CMAKE_CXX_COMPILER ${CTL_CROSS_TRIPLET}-g++)

# Target libraries only from the target's tree; headers also from /usr/include,
# where the header-only Asio is, and programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CTL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# -L: the dynamic loader and libraries of a dynamically linked program.
find_program(CTL_CROSS_QEMU_PROGRAM ${CTL_CROSS_QEMU})
if(NOT CTL_CROSS_QEMU_PROGRAM)
  message(FATAL_ERROR "${CTL_CROSS_QEMU} not found: apt-get install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CTL_CROSS_QEMU_PROGRAM} -L /usr/${CTL_CROSS_TRIPLET})

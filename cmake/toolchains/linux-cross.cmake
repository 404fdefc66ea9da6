# Shared part of the cross toolchain files: Debian's cross compiler for
# CTL_CROSS_TRIPLET, its target libraries under /usr/<triplet>, and qemu-user
# to run what was built (CTest's tests, and ctl in the end-to-end suites).
set(CMAKE_SYSTEM_NAME Linux)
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

# GoogleTest is built from the sources libgtest-dev ships: the installed
# libraries are the host's.
set(CTL_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "")

# Sourced by every script of scripts/: the facts they share, each written once.
#
#   python   the interpreter of the tests, the stand-in and the scripts: the
#            system's own, whose dbus-python and gi are Debian's packages
#   jobs     how many compiles or tests run at once: one per processor
#            (CTL_JOBS overrides), for CMake, CTest and dpkg-buildpackage
python=/usr/bin/python3
jobs=${CTL_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

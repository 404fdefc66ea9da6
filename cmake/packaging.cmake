# The Debian package of ctl: `cpack -G DEB` in the build tree. It holds what
# `cmake --install` installs (bin/ctl and ctl(1)), under /usr.
#
# Its dependencies are computed from the binary by dpkg-shlibdeps (from
# dpkg-dev). The default, fully static ctl needs no shared library, so its
# package depends on nothing; a build with CTL_STATIC=OFF or sanitizers
# gets the C library and friends listed.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ctl)
set(CPACK_PACKAGE_VENDOR "Talvik")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status tool of the Karsell daemon")
set(CPACK_PACKAGE_DESCRIPTION
  "ctl asks the Karsell daemon (talvik-karsell) over the D-Bus system bus for
its status and prints a ten-line report: the graphics device's DRM key, its
total and boosted video memory, the boost ratio, the session and application
slice limits, the current unit and the boosted control group.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ctl)
set(CPACK_STRIP_FILES ON)  # the debug information stays in the build tree

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ctl developers <dev@karsell.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ctl_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

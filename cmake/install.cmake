# Installing the suite, and a Debian package of it for CI images.
#
# The installed suite is its own build of the suite whose table points at
# `<prefix>/bin/zarn`, the place where an installed zarn lives: the build
# tree's zarn is gone once the suite is installed elsewhere. ZARN_BIN still
# names another binary.
include(GNUInstallDirs)

install(TARGETS auto_pick_integration_installed
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT auto_pick_suite)
if(TARGET auto_pick_zarn)
  install(TARGETS auto_pick_zarn
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT auto_pick_stand_in)
endif()

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# The package holds the suite alone: a stand-in called zarn must never shadow
# the real one on an image.
set(CPACK_PACKAGE_NAME "zarn-auto-pick-suite")
set(CPACK_PACKAGE_VENDOR "zarn developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "End-to-end acceptance suite for the auto-pick announcement of zarn plugin-session-start")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};auto_pick_suite;/")
# Installed where the build was configured to install, so that the path baked
# into the suite holds inside the package too.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zarn developers <zarn-dev@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps declares the shared libraries the suite links (the C library;
# the C++ runtime is built in by default).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

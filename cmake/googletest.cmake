# GoogleTest: the installed one, or built here from a source tree with the
# project's own compiler and standard library. A C++ library must be built
# with the same standard library as its users, so builds with libc++ or for
# another platform compile Debian's googletest sources (/usr/src/googletest)
# into the build tree instead of linking the system's libgtest.
set(AUTO_PICK_GTEST_SOURCE_DIR "" CACHE PATH
  "Build GoogleTest from this source tree (e.g. /usr/src/googletest) instead of the installed one")

if(TARGET GTest::gtest)
  # The GoogleTest of the project that builds the suite as a subproject (its
  # own add_subdirectory or FetchContent of the sources, or a package
  # manager's): the suite links that one, never a second one beside it.
elseif(AUTO_PICK_GTEST_SOURCE_DIR)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory("${AUTO_PICK_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
    EXCLUDE_FROM_ALL SYSTEM)
  # The source tree defines GTest::gtest, GTest::gtest_main, GTest::gmock and
  # GTest::gmock_main itself, the names find_package(GTest) gives.
else()
  # 1.12 is the oldest release whose reporting the case runner is verified with.
  find_package(GTest 1.12 REQUIRED)
endif()

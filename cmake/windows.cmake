# What building for Windows needs beyond the project's own CMake: the Win32
# API level and header settings, and the drive of the build machine's paths
# when cross-compiling.
include_guard(GLOBAL)
if(NOT WIN32)
  return()
endif()

# Windows 10 and later: the wide API with no text-mode conversions, and
# windows.h without its min/max macros, which break std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  WIN32_LEAN_AND_MEAN)

# The build tree's paths that the test programs hold are the build machine's:
# "/home/me/zarn-suite/build/..." is absolute there, but Windows would take
# it relative to whatever drive is current when it is used. wine shows the
# build machine's root as drive Z:, so a cross build puts that in front.
if(CMAKE_CROSSCOMPILING)
  set(AUTO_PICK_BUILD_DRIVE "Z:")
endif()

# What building for Windows needs beyond the project's own CMake: the Win32
# API level and header settings, and, when cross-compiling, nlohmann-json's
# headers without the build machine's /usr/include on the compiler's path.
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

if(CMAKE_CROSSCOMPILING AND NOT TARGET nlohmann_json::nlohmann_json)
  # nlohmann-json is headers only, so the build machine's package serves any
  # target; a copy of just its directory keeps the rest of /usr/include, whose
  # headers are the build machine's C library, away from the Windows compiler.
  set(AUTO_PICK_NLOHMANN_JSON_DIR "/usr/include/nlohmann" CACHE PATH
    "nlohmann-json's header directory to copy for a cross build")
  if(NOT EXISTS "${AUTO_PICK_NLOHMANN_JSON_DIR}/json.hpp")
    message(FATAL_ERROR "no nlohmann/json.hpp in ${AUTO_PICK_NLOHMANN_JSON_DIR}: "
      "install nlohmann-json3-dev or set AUTO_PICK_NLOHMANN_JSON_DIR")
  endif()
  set(copied_include_dir "${CMAKE_BINARY_DIR}/third_party/include")
  file(COPY "${AUTO_PICK_NLOHMANN_JSON_DIR}" DESTINATION "${copied_include_dir}")
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE "${copied_include_dir}")
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
endif()

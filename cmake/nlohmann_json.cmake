# nlohmann-json: the installed package, unless the project that builds the
# suite as a subproject has its own. A cross build takes the build machine's
# package too, since it is headers only: a copy of just its directory keeps
# the rest of /usr/include, whose headers are the build machine's C library,
# away from the cross compiler.
include_guard(GLOBAL)
if(TARGET nlohmann_json::nlohmann_json)
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.11 REQUIRED)
  return()
endif()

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

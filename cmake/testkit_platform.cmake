# Which of a facility's platform files a build compiles, by the suffix rule
# of docs/design.md: _linux and _freebsd a path of that system's own (a fast
# path, or what only it has), _portable their fallback on every other POSIX
# system (and, where the facility lists it for Windows too, standard C++ alone
# that Windows takes as well), _posix every POSIX system, _windows Win32.
# Each facility lists its own files, so that a new platform adds only the
# files it needs; the lists are checked against the suffixes here, and the
# files' platform tests by platform_suffixes.cmake.
include_guard(GLOBAL)

# Sets `out` to the systems that have fast paths, by the keyword that lists
# their files (CMAKE_SYSTEM_NAME in capitals).
function(testkit_fast_path_systems out)
  set(${out} LINUX FREEBSD PARENT_SCOPE)
endfunction()

# Sets `out` to the keyword of the system whose fast paths this build takes,
# or to nothing: on a system without any, and with AUTO_PICK_PORTABLE, which
# builds the portable fallbacks on Linux too, so that they are tested here.
function(testkit_fast_path_system out)
  testkit_fast_path_systems(systems)
  string(TOUPPER "${CMAKE_SYSTEM_NAME}" system)
  if(AUTO_PICK_PORTABLE OR NOT system IN_LIST systems)
    set(system "")
  endif()
  set(${out} "${system}" PARENT_SCOPE)
endfunction()

# Adds to `target` one facility's files for this platform, given after their
# keywords: LINUX and FREEBSD (fast paths), PORTABLE (their fallback), POSIX
# (for every POSIX system) and WINDOWS. A POSIX system takes the POSIX files
# and its own fast path's, or the PORTABLE ones where the facility has no fast
# path for it; Windows takes the WINDOWS files, which may be the PORTABLE
# fallback where that is standard C++ alone. A facility with nothing for a
# platform adds nothing there.
function(testkit_platform_sources target)
  testkit_fast_path_systems(systems)
  cmake_parse_arguments(PARSE_ARGV 1 files "" "" "${systems};PORTABLE;POSIX;WINDOWS")
  if(files_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "testkit_platform_sources: no platform keyword before ${files_UNPARSED_ARGUMENTS}")
  endif()
  # The gates and readers go by the suffix: every file must say whom it
  # serves.
  foreach(keyword IN LISTS systems ITEMS PORTABLE POSIX WINDOWS)
    string(TOLOWER "${keyword}" suffix)
    if(keyword STREQUAL "WINDOWS")
      set(suffix "(windows|portable)")
    endif()
    foreach(file IN LISTS files_${keyword})
      if(NOT file MATCHES "_${suffix}\\.cpp$")
        message(FATAL_ERROR "testkit_platform_sources: ${file} is listed for ${keyword}")
      endif()
    endforeach()
    if(keyword IN_LIST systems AND files_${keyword} AND NOT files_PORTABLE)
      message(FATAL_ERROR "testkit_platform_sources: ${files_${keyword}} has no PORTABLE fallback")
    endif()
  endforeach()

  if(WIN32)
    target_sources(${target} PRIVATE ${files_WINDOWS})
    return()
  endif()
  testkit_fast_path_system(system)
  if(system AND files_${system})
    set(chosen ${files_${system}})
  else()
    set(chosen ${files_PORTABLE})
  endif()
  target_sources(${target} PRIVATE ${files_POSIX} ${chosen})
endfunction()

# Makes `target` refuse to build while a testkit file tests a platform that
# its suffix does not name (platform_suffixes.cmake). The check runs again
# whenever a testkit file changes.
function(testkit_check_platform_suffixes target)
  set(source_dir "${PROJECT_SOURCE_DIR}/testkit")
  set(script "${PROJECT_SOURCE_DIR}/cmake/platform_suffixes.cmake")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${source_dir}/*.cpp" "${source_dir}/*.hpp")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/platform_suffixes.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${source_dir}" "-DSTAMP=${stamp}" -P "${script}"
    DEPENDS "${script}" ${files}
    COMMENT "Checking the testkit's platform suffixes"
    VERBATIM)
  add_custom_target(${target}_platform_suffixes DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_platform_suffixes)
endfunction()

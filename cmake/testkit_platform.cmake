# Which of a facility's platform files a build compiles. A file's suffix says
# whom it serves: _linux and _freebsd a fast path of that system, _portable
# the fallback of those fast paths for every POSIX system, _posix POSIX code
# with no fast path, _windows Win32. Each facility lists its own files, so
# that a new platform adds only the files it needs.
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
# path for it; Windows takes the WINDOWS files, which may be a standard C++
# fallback. A facility with nothing for a platform adds nothing there.
function(testkit_platform_sources target)
  testkit_fast_path_systems(systems)
  cmake_parse_arguments(PARSE_ARGV 1 files "" "" "${systems};PORTABLE;POSIX;WINDOWS")
  if(files_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "testkit_platform_sources: no platform keyword before ${files_UNPARSED_ARGUMENTS}")
  endif()
  # The gates and readers go by the suffix: a fast path's file and a
  # fallback's must say whom they serve.
  foreach(keyword IN LISTS systems ITEMS PORTABLE)
    string(TOLOWER "${keyword}" suffix)
    foreach(file IN LISTS files_${keyword})
      if(NOT file MATCHES "_${suffix}\\.cpp$")
        message(FATAL_ERROR "testkit_platform_sources: ${file} is listed for ${keyword}")
      endif()
    endforeach()
    if(files_${keyword} AND NOT keyword STREQUAL "PORTABLE" AND NOT files_PORTABLE)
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

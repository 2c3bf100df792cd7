# Refuses a testkit file whose platform tests disagree with its suffix (the
# rule is in docs/design.md): a `#if` on a platform's macro belongs in a file
# of that platform, and a header without a suffix may choose between the
# POSIX and the Windows form of a declaration by _WIN32 alone.
# Usage: cmake -DSOURCE_DIR=<testkit> -DSTAMP=<file> -P platform_suffixes.cmake
cmake_minimum_required(VERSION 3.25)

# The macros that name a platform, by the suffix of the files that may test
# them.
set(macros_windows _WIN32 _WIN64 __MINGW32__ __MINGW64__ _MSC_VER __CYGWIN__)
set(macros_linux __linux__ __linux __gnu_linux__ __ANDROID__)
set(macros_freebsd __FreeBSD__)
set(macros_posix __unix__ __unix _POSIX_VERSION)
# Platforms with no files of their own: no file may test them.
set(macros_none __APPLE__ __MACH__ __NetBSD__ __OpenBSD__ __DragonFly__ __sun)
set(platforms windows linux freebsd posix none)

# Files without a suffix that test _WIN32 all the same, each for its reason
# (relative to SOURCE_DIR).
set(exceptions
  # Locating an executable as a shell does: the separator of PATH's entries,
  # the marks of a directory, the execute bits, the ".exe" a name may lack.
  # Four constants of one lookup that reads whole only in one place.
  process/built_executable.cpp
  # One C library call, named localtime_r on POSIX and localtime_s on Windows.
  runner/internal/report_stream.cpp
  # The wchar_t instantiations that wtf8.hpp declares for Windows alone.
  text/wtf8.cpp
)

if(NOT SOURCE_DIR OR NOT STAMP)
  message(FATAL_ERROR "platform_suffixes.cmake: SOURCE_DIR and STAMP are required")
endif()

# Sets `out` to the platform that `file`'s suffix names, or to "" for none.
function(suffix_platform file out)
  get_filename_component(stem "${file}" NAME_WE)
  set(platform "")
  if(stem MATCHES "_(windows|linux|freebsd|posix|portable)$")
    set(platform "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${platform}" PARENT_SCOPE)
endfunction()

# Sets `out` to the platform macros that `line` tests.
function(tested_macros line out)
  set(found "")
  foreach(platform IN LISTS platforms)
    foreach(macro IN LISTS macros_${platform})
      if(line MATCHES "(^|[^A-Za-z0-9_])${macro}([^A-Za-z0-9_]|$)")
        list(APPEND found "${platform}:${macro}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
list(SORT files)
set(refused "")
foreach(file IN LISTS files)
  suffix_platform("${file}" suffix)
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)([ \t(!]|$)")
  foreach(line IN LISTS lines)
    tested_macros("${line}" tested)
    foreach(entry IN LISTS tested)
      string(REPLACE ":" ";" entry "${entry}")
      list(GET entry 0 platform)
      list(GET entry 1 macro)
      if(platform STREQUAL suffix)
        continue()
      endif()
      if(suffix STREQUAL "" AND macro STREQUAL "_WIN32")
        if(file MATCHES "\\.hpp$" OR file IN_LIST exceptions)
          continue()
        endif()
      endif()
      string(STRIP "${line}" line)
      list(APPEND refused "${file}: `${line}` tests ${macro}, which a file ")
      if(suffix STREQUAL "")
        string(APPEND refused "without a suffix may not test")
      else()
        string(APPEND refused "named _${suffix} may not test")
      endif()
    endforeach()
  endforeach()
endforeach()

if(refused)
  list(JOIN refused "\n  " listed)
  message(FATAL_ERROR "A file's suffix says where it is compiled (docs/design.md); these "
    "files test another platform:\n  ${listed}\nMove the code into a file of that platform.")
endif()
file(TOUCH "${STAMP}")

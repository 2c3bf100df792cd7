# Cross-compiling for 64-bit Windows on Debian with mingw-w64. The -posix
# flavour of the compilers is the one whose libstdc++ has std::thread and
# std::mutex; GoogleTest does not build with the -win32 flavour.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(AUTO_PICK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${AUTO_PICK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AUTO_PICK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${AUTO_PICK_MINGW_PREFIX}-windres)

# Libraries and headers come from the mingw-w64 tree only, never from the
# build machine's /usr; programs (code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${AUTO_PICK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

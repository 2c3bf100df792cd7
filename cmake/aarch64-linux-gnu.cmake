# Cross-compiling for Linux on arm64 with Debian's aarch64-linux-gnu
# compilers (g++-aarch64-linux-gnu, libc6-dev-arm64-cross). The programs run
# on the build machine under qemu's user-mode emulation, with the arm64 C
# library as the root of their dynamic loader: CTest runs each test program
# through it, and the programs that the tests start go through the build's
# launchers (cmake/emulated_launcher.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(AUTO_PICK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${AUTO_PICK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${AUTO_PICK_CROSS_TRIPLE}-g++)

# Libraries and headers come from the arm64 tree only, never from the build
# machine's /usr; programs (code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${AUTO_PICK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The statically linked emulator: a dynamically linked one would hand an
# LD_PRELOAD meant for the arm64 program to the build machine's loader first,
# which rejects it with a message on standard error. The programs see pages
# of 64 KiB, the largest that arm64 kernels use, so that nothing that takes a
# page for 4 KiB passes by chance.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -p 65536
  -L /usr/${AUTO_PICK_CROSS_TRIPLE})

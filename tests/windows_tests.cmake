# What the Windows tests need beyond the test binaries of every system: the
# child that the tests of the run facility start, in place of /bin/sh and the
# POSIX tools. It plays a run of the testkit's own under an interrupt, too.
add_executable(windows_child testkit/windows_child.cpp)
target_link_libraries(windows_child PRIVATE auto_pick_testkit_process)
if(MINGW)
  # wmain: the arguments as the C runtime splits the UTF-16 command line.
  target_link_options(windows_child PRIVATE -municode)
endif()
target_compile_definitions(testkit_test PRIVATE
  "WINDOWS_CHILD_PATH=\"${AUTO_PICK_BUILD_DRIVE}$<TARGET_FILE:windows_child>\"")
add_dependencies(testkit_test windows_child)

// The paths of the build that a test program runs or reads. CMake defines
// them for each program in a source of its own (auto_pick_build_paths in
// tests/CMakeLists.txt), and a program defines only those it uses.
#pragma once

namespace test_support::build_paths {

extern const char* const kSuite;                    // the acceptance suite
extern const char* const kZarn;                     // the build's zarn
extern const char* const kScriptedZarn;             // support/scripted_zarn.cpp
extern const char* const kReadEioShim;              // support/read_eio_shim.cpp
extern const char* const kKernelFeatureShim;        // support/kernel_feature_shim.cpp
extern const char* const kSignalOnWriteShim;        // support/signal_on_write_shim.cpp
extern const char* const kAsUnprivilegedUser;       // support/as_unprivileged_user.cpp
extern const char* const kReferenceWithCaseRunner;  // runner/console_reference.cpp
extern const char* const kReferenceWithGoogleTest;  // runner/console_reference.cpp
extern const char* const kWindowsChild;             // support/windows_child.cpp
extern const char* const kXmllint;                  // empty in a cross build
extern const char* const kSourceDir;                // the tree's root
extern const char* const kThisTestProgram;          // the program that holds it

}  // namespace test_support::build_paths

// The bridge between a list of plain case functions and GoogleTest.
#pragma once

#include <span>

namespace testkit {

// One case: a function that passes by returning and fails by throwing an
// exception whose what() is the reason.
struct Case {
  const char* name;
  const char* file;
  int line;
  void (*function)();
};

// Registers `cases` (sorted by name, names unique) as the tests of the suite
// `suite_name` and runs them under GoogleTest, which reads its own options
// from the command line. Returns RUN_ALL_TESTS()'s result.
int run_cases(int argc, char** argv, const char* suite_name, std::span<const Case> cases);

}  // namespace testkit

// The bridge between a list of plain case functions and GoogleTest.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <utility>

namespace testkit {

// One case: a function that passes by returning and fails by throwing an
// exception whose text is the reason.
struct Case {
  const char* name;
  const char* file;
  int line;
  void (*function)();
};

// The failure a case throws. Unlike what(), the reason may hold any bytes, NUL
// included, and the runner takes it over instead of copying it: it can carry
// hundreds of megabytes of captured output.
class CaseFailure : public std::exception {
 public:
  explicit CaseFailure(std::string&& reason) noexcept : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }
  const std::string& reason() const noexcept { return reason_; }
  std::string take_reason() noexcept { return std::move(reason_); }

 private:
  std::string reason_;
};

// Registers `cases` (sorted by name, names unique) as the tests of the suite
// `suite_name` and runs them under GoogleTest, which reads its own options
// from the command line. Returns RUN_ALL_TESTS()'s result.
int run_cases(int argc, char** argv, const char* suite_name, std::span<const Case> cases);

}  // namespace testkit

// The bridge between a list of plain case functions and GoogleTest.
#pragma once

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

// True when the names of `cases` ascend byte by byte, each name once: a suite
// can check its list where it defines it (static_assert).
constexpr bool sorted_by_name(std::span<const Case> cases) noexcept {
  for (std::size_t i = 1; i < cases.size(); ++i) {
    if (!(std::string_view(cases[i - 1].name) < std::string_view(cases[i].name))) return false;
  }
  return true;
}

// True when `cases` hold exactly the cases named in `names`, in that order:
// a suite whose names are written down elsewhere for its tests checks that
// the two agree (static_assert).
constexpr bool named_as(std::span<const Case> cases,
                        std::span<const std::string_view> names) noexcept {
  if (cases.size() != names.size()) return false;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (std::string_view(cases[i].name) != names[i]) return false;
  }
  return true;
}

// The failure a case throws. Unlike what(), the reason may hold any bytes, NUL
// included, and the runner takes it over instead of copying it: it can carry
// hundreds of megabytes of captured output. It is reported at the check that
// threw it, as GoogleTest reports an assertion, when that check says where it
// stands (the builtins behind std::source_location, which libc++ 14 lacks,
// give it as default arguments); else at the case.
class CaseFailure : public std::exception {
 public:
  explicit CaseFailure(std::string&& reason, const char* file = nullptr, int line = 0) noexcept
      : reason_(std::move(reason)), file_(file), line_(line) {}
  const char* what() const noexcept override { return reason_.c_str(); }
  const std::string& reason() const noexcept { return reason_; }
  std::string take_reason() noexcept { return std::move(reason_); }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::string reason_;
  const char* file_;
  int line_;
};

// The exit status of a run whose command line the runner refused.
inline constexpr int kWrongCommandLine = 2;

// Registers `cases` (sorted by name, names unique) as the tests of the suite
// `suite_name` and runs them under GoogleTest, which reads its own options
// from the command line. A failure's text is shown as it stands, except that
// a NUL shows as \0 and bytes that are not UTF-8 as U+FFFD, the same on the
// console and in the --gtest_output reports, which the runner writes itself.
//
// Returns 0 when every selected case passed (also for --help and its forms
// -h, -? and /?, --gtest_list_tests, and a shard that received no case) and 1
// when a case failed or the report could not be written. Returns
// kWrongCommandLine, after saying why on standard error, for an argument that
// GoogleTest does not know, a count, seed or depth that GoogleTest does not
// read as a 32-bit integer, an unknown report format, or a filter that
// selects no case, whether the cases are run or listed.
//
// No exception leaves it: one that escapes the run (a file system error, the
// memory running out, a type it does not know) ends it with status 1, after
// the program's name and what the exception says on standard error.
int run_cases(int argc, char** argv, const char* suite_name, std::span<const Case> cases);

// run_cases()'s guard: `body`'s status, or 1 after saying on standard error
// why for any exception that leaves `body`. `body` may set the program's name
// that the message starts with; it is `program` until then.
int exit_status_of(const std::string& program,
                   const std::function<int(std::string& program)>& body) noexcept;

}  // namespace testkit

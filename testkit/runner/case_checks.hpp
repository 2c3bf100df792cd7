// What a case calls to fail: at the check that found the fault, or in a
// set-up step that could not be done.
#pragma once

#include <exception>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "testkit/runner/case_runner.hpp"
#include "testkit/text/concat.hpp"

namespace testkit {

// Fails the case with the joined pieces, reported at the line of the check
// that calls it.
[[noreturn]] inline void fail(std::initializer_list<std::string_view> pieces,
                              const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  throw CaseFailure(concat(pieces), file, line);
}

// The text in front of the error of a set-up step that failed.
inline constexpr std::string_view SETUP_FAILED = "test set-up failed";

// Runs a set-up step and gives back what it returns; any error fails the case
// with the set-up text, at the line that called this.
template <class Step>
decltype(auto) setup_step(Step&& step, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE()) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::exception& error) {
    fail({SETUP_FAILED, ": ", error.what()}, file, line);
  }
}

}  // namespace testkit

// Defines a case function and records the line its name stands on, for the
// case list's entry (TESTKIT_CASE_ENTRY) to hand to the runner's reports.
#define TESTKIT_CASE(name)              \
  void name();                          \
  constexpr int name##_line = __LINE__; \
  void name()

// The case list's entry for a case defined with TESTKIT_CASE, its name
// written once.
#define TESTKIT_CASE_ENTRY(name) \
  ::testkit::Case { #name, __FILE__, name##_line, &(name) }

// The text of the error that a step raises, for a test that expects the same
// text elsewhere: in a report, or from the code under test.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace test_support {

template <class Step>
std::string error_of(Step&& step) {
  try {
    step();
  } catch (const std::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "the step was expected to fail";
  return "";
}

}  // namespace test_support

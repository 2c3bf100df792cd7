#include "testkit/case_runner.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace testkit {
namespace {

class CaseTest : public testing::Test {
 public:
  explicit CaseTest(const Case& c) : case_(c) {}

  void TestBody() override {
    try {
      case_.function();
    } catch (const std::exception& failure) {
      // Reported as it stands: the reason is the exception's text, verbatim,
      // with nothing prefixed and nothing quoted.
      GTEST_MESSAGE_AT_(case_.file, case_.line, failure.what(),
                        testing::TestPartResult::kFatalFailure);
    }
  }

 private:
  const Case& case_;
};

}  // namespace

int run_cases(int argc, char** argv, const char* suite_name, std::span<const Case> cases) {
  testing::InitGoogleTest(&argc, argv);
  for (const Case& c : cases) {
    testing::RegisterTest(suite_name, c.name, nullptr, nullptr, c.file, c.line,
                          [&c]() -> testing::Test* { return new CaseTest(c); });
  }
  return RUN_ALL_TESTS();
}

}  // namespace testkit

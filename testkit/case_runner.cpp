#include "testkit/case_runner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "testkit/interrupt.hpp"

namespace testkit {
namespace {

using testing::TestPartResult;

// GoogleTest's messages are C strings; like its own assertions, a NUL is
// shown as the two characters \0 rather than cutting the reason short.
void escape_nuls(std::string& reason) {
  if (reason.find('\0') == std::string::npos) return;
  std::string escaped;
  escaped.reserve(reason.size() + 16);
  for (const char c : reason) {
    if (c == '\0') {
      escaped += "\\0";
    } else {
      escaped += c;
    }
  }
  reason = std::move(escaped);
}

// GoogleTest's assertion path copies a message through string streams several
// times, character by character; a reason that shows hundreds of megabytes of
// output would spend seconds there. So the result is built once and handed to
// the reporter that GoogleTest installed for this thread. The flags that need
// GoogleTest's own path get it.
void report_failure(const char* file, int line, std::string reason) {
  escape_nuls(reason);
  if (GTEST_FLAG_GET(break_on_failure) || GTEST_FLAG_GET(throw_on_failure)) {
    GTEST_MESSAGE_AT_(file, line, reason.c_str(), TestPartResult::kFatalFailure);
    return;
  }
  const TestPartResult result(TestPartResult::kFatalFailure, file, line, reason.c_str());
  reason = std::string();  // gone before the reporter keeps its own copy
  testing::internal::HasNewFatalFailureHelper forward_to_installed_reporter;
  forward_to_installed_reporter.ReportTestPartResult(result);
}

class CaseTest : public testing::Test {
 public:
  explicit CaseTest(const Case& c) : case_(c) {}

  void TestBody() override {
    // An interrupt ends the process once the case has unwound: its child gone,
    // its temporary files deleted (see interrupt.hpp).
    const InterruptGuard interrupts;
    std::string reason;
    try {
      case_.function();
      return;
    } catch (const Interrupted&) {
      return;
    } catch (CaseFailure& failure) {
      reason = failure.take_reason();
    } catch (const std::exception& failure) {
      reason = failure.what();
    }
    // Reported after the handler, so the exception has already been freed.
    report_failure(case_.file, case_.line, std::move(reason));
  }

 private:
  const Case& case_;
};

// GoogleTest's console printer with one change: a failure's text is written
// as it stands instead of being copied through a string stream first. The
// output is the same, byte for byte.
class ConsolePrinter : public testing::EmptyTestEventListener {
 public:
  explicit ConsolePrinter(testing::TestEventListener* printer) : printer_(printer) {}

  void OnTestPartResult(const TestPartResult& result) override {
    if (result.type() == TestPartResult::kSuccess) return;
    const std::string location =
        testing::internal::FormatFileLocation(result.file_name(), result.line_number());
    const char* kind = result.type() == TestPartResult::kSkip ? "Skipped\n" : "Failure\n";
    const char* message = result.message();
    std::fprintf(stdout, "%s %s", location.c_str(), kind);
    std::fwrite(message, 1, std::strlen(message), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void OnTestProgramStart(const testing::UnitTest& t) override { printer_->OnTestProgramStart(t); }
  void OnTestIterationStart(const testing::UnitTest& t, int i) override {
    printer_->OnTestIterationStart(t, i);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& t) override {
    printer_->OnEnvironmentsSetUpStart(t);
  }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& t) override {
    printer_->OnEnvironmentsSetUpEnd(t);
  }
  void OnTestSuiteStart(const testing::TestSuite& s) override { printer_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const testing::TestCase& s) override { printer_->OnTestCaseStart(s); }
  void OnTestCaseEnd(const testing::TestCase& s) override { printer_->OnTestCaseEnd(s); }
#endif
  void OnTestStart(const testing::TestInfo& t) override { printer_->OnTestStart(t); }
  void OnTestDisabled(const testing::TestInfo& t) override { printer_->OnTestDisabled(t); }
  void OnTestEnd(const testing::TestInfo& t) override { printer_->OnTestEnd(t); }
  void OnTestSuiteEnd(const testing::TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& t) override {
    printer_->OnEnvironmentsTearDownStart(t);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& t) override {
    printer_->OnEnvironmentsTearDownEnd(t);
  }
  void OnTestIterationEnd(const testing::UnitTest& t, int i) override {
    printer_->OnTestIterationEnd(t, i);
  }
  void OnTestProgramEnd(const testing::UnitTest& t) override { printer_->OnTestProgramEnd(t); }

 private:
  std::unique_ptr<testing::TestEventListener> printer_;
};

void install_console_printer() {
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  testing::TestEventListener* printer = listeners.default_result_printer();
  if (printer == nullptr) return;  // --gtest_list_tests or a custom printer
  listeners.Release(printer);
  listeners.Append(new ConsolePrinter(printer));
}

}  // namespace

int run_cases(int argc, char** argv, const char* suite_name, std::span<const Case> cases) {
  testing::InitGoogleTest(&argc, argv);
  for (const Case& c : cases) {
    testing::RegisterTest(suite_name, c.name, nullptr, nullptr, c.file, c.line,
                          [&c]() -> testing::Test* { return new CaseTest(c); });
  }
  install_console_printer();
  return RUN_ALL_TESTS();
}

}  // namespace testkit

// The console output of the case runner: GoogleTest's own printer, except
// that a failure's text is written straight from where the runner keeps it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testkit/runner/case_failures.hpp"

namespace testkit {

// Forwards every event to `printer` (GoogleTest's default or brief printer)
// but prints failures itself, in the same layout: GoogleTest would copy a
// failure's text character by character several times, and the text can be
// hundreds of megabytes of captured output.
class ConsolePrinter : public testing::TestEventListener {
 public:
  ConsolePrinter(std::unique_ptr<testing::TestEventListener> printer, const FailureTexts& texts)
      : printer_(std::move(printer)), texts_(texts) {}

  void OnTestPartResult(const testing::TestPartResult& result) override;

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
  void OnTestStart(const testing::TestInfo& t) override {
    running_ = &t;
    printer_->OnTestStart(t);
  }
  void OnTestDisabled(const testing::TestInfo& t) override { printer_->OnTestDisabled(t); }
  void OnTestEnd(const testing::TestInfo& t) override {
    running_ = nullptr;
    printer_->OnTestEnd(t);
  }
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
  const FailureTexts& texts_;
  // GoogleTest tells listeners of a failure while it holds the lock that
  // UnitTest::current_test_info() takes, so the printer follows along itself.
  const testing::TestInfo* running_ = nullptr;
};

}  // namespace testkit

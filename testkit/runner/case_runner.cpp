#include "testkit/runner/case_runner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/process/interrupt.hpp"
#include "testkit/runner/case_command_line.hpp"
#include "testkit/runner/case_console.hpp"
#include "testkit/runner/case_failures.hpp"
#include "testkit/runner/case_filter.hpp"
#include "testkit/runner/gtest_failure.hpp"
#include "testkit/runner/report_destination.hpp"
#include "testkit/runner/report_format.hpp"
#include "testkit/system/standard_streams.hpp"
#include "testkit/text/text.hpp"

namespace testkit {
namespace {

// ---------------------------------------------------------------------------
// A case as a GoogleTest test

// Like GoogleTest's own assertions, a NUL shows as the two characters \0
// rather than cutting the text short; and a report can only carry UTF-8.
void make_showable(std::string& reason) {
  if (reason.find('\0') != std::string::npos) {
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
  if (!is_valid_utf8(reason)) reason = std::string(decode_utf8_lossy(reason).view());
}

class CaseTest : public testing::Test {
 public:
  CaseTest(const Case& c, FailureTexts& texts) : case_(c), texts_(texts) {}

  void TestBody() override {
    // An interrupt ends the process once the case has unwound: its child gone,
    // its temporary files deleted.
    const InterruptGuard interrupts;
    std::string reason;
    const char* file = case_.file;
    int line = case_.line;
    try {
      case_.function();
      return;
    } catch (const Interrupted&) {
      return;
    } catch (CaseFailure& failure) {
      reason = failure.take_reason();
      if (failure.file() != nullptr) {
        file = failure.file();
        line = failure.line();
      }
    } catch (const std::exception& failure) {
      reason = failure.what();
    }
    // Reported after the handler, so the exception has already been freed.
    report_failure(std::move(reason), file, line);
  }

 private:
  // GoogleTest records the failure with a short stand-in; the text itself
  // stays here, where the console and the reports take it from.
  void report_failure(std::string reason, const char* file, int line) {
    make_showable(reason);
    const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
    texts_.add(test, test.result()->total_part_count(), std::move(reason));
    gtest::record_fatal_failure_at(file, line);
  }

  const Case& case_;
  FailureTexts& texts_;
};

void register_cases(const char* suite_name, std::span<const Case> cases, FailureTexts& texts) {
  for (const Case& c : cases) {
    testing::RegisterTest(suite_name, c.name, nullptr, nullptr, c.file, c.line,
                          [&c, &texts]() -> testing::Test* { return new CaseTest(c, texts); });
  }
}

// ---------------------------------------------------------------------------
// The cases that a run selects

bool runs_by_default(const char* suite_name, const Case& c) {
  return GTEST_FLAG_GET(also_run_disabled_tests) || !is_disabled(suite_name, c.name);
}

std::vector<ListedTest> selected_cases(const char* suite_name, std::span<const Case> cases,
                                       bool listing) {
  const TestFilter filter(GTEST_FLAG_GET(filter));
  std::vector<ListedTest> selected;
  for (const Case& c : cases) {
    if (!listing && !runs_by_default(suite_name, c)) continue;
    if (filter.selects(std::string(suite_name) + "." + c.name)) {
      selected.push_back({suite_name, c.name, c.file, c.line});
    }
  }
  return selected;
}

// ---------------------------------------------------------------------------
// Listeners

// GoogleTest's reports copy a failure's text byte by byte and cannot carry
// every character a case's output may hold; the runner writes its own, so
// GoogleTest must write none, neither after a run nor for a listing.
void silence_gtest_reports() {
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_xml_generator());
  GTEST_FLAG_SET(output, "");
}

// A listener of the run for as long as this object lives.
class Installed {
 public:
  explicit Installed(std::unique_ptr<testing::TestEventListener> listener)
      : listener_(std::move(listener)) {
    testing::UnitTest::GetInstance()->listeners().Append(listener_.get());
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  ~Installed() { testing::UnitTest::GetInstance()->listeners().Release(listener_.get()); }

 private:
  std::unique_ptr<testing::TestEventListener> listener_;
};

// GoogleTest's console printer, unless it was replaced or is absent, wrapped
// so that failures are printed from the kept texts.
std::optional<Installed> install_console(const FailureTexts& texts) {
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  testing::TestEventListener* printer = listeners.default_result_printer();
  if (printer == nullptr) return std::nullopt;
  listeners.Release(printer);
  return std::optional<Installed>(std::in_place,
                                  std::make_unique<ConsolePrinter>(
                                      std::unique_ptr<testing::TestEventListener>(printer), texts));
}

// Keeps a failure's text until nothing needs it any more: the end of its test,
// or with a report the end of the iteration, whose report shows it.
class TextKeeper : public testing::EmptyTestEventListener {
 public:
  TextKeeper(FailureTexts& texts, bool until_iteration_end)
      : texts_(texts), until_iteration_end_(until_iteration_end) {}

  void OnTestIterationStart(const testing::UnitTest& /*unit_test*/, int /*iteration*/) override {
    texts_.clear();
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!until_iteration_end_) texts_.forget(test);
  }

 private:
  FailureTexts& texts_;
  bool until_iteration_end_;
};

// What std::bad_alloc means to whoever runs the suite, and what to do.
constexpr const char* kOutOfMemory =
    "out of memory (std::bad_alloc): allow this process more memory (ulimit -v, or its "
    "cgroup's limit)";

// Why a report could not be written, in words that say what to do about it.
std::string why_not_written(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return kOutOfMemory;
  return error.what();
}

int report_not_written(const std::string& program, const std::exception& error) {
  std::fprintf(stderr, "%s: cannot write the report: %s\n", program.c_str(),
               why_not_written(error).c_str());
  return 1;
}

void write_run_report(const ReportTarget& target, const testing::UnitTest& unit_test,
                      const FailureTexts& texts) {
  write_report(target, [&](OutputSink& sink) { target.format->write_run(sink, unit_test, texts); });
}

// Writes the report after every iteration, as GoogleTest does, so that it
// holds the last one. A report that cannot be written fails the run.
class ReportWriter : public testing::EmptyTestEventListener {
 public:
  ReportWriter(ReportTarget target, const FailureTexts& texts, std::string program, bool& failed)
      : target_(std::move(target)), texts_(texts), program_(std::move(program)), failed_(failed) {}

  void OnTestIterationEnd(const testing::UnitTest& unit_test, int /*iteration*/) override {
    try {
      write_run_report(target_, unit_test, texts_);
    } catch (const std::exception& error) {
      report_not_written(program_, error);
      failed_ = true;
    }
  }

 private:
  ReportTarget target_;
  const FailureTexts& texts_;
  std::string program_;
  bool& failed_;
};

// The listed tests that GoogleTest gave this shard, as its own listing
// report has them; all of them where the run is not sharded.
std::vector<ListedTest> in_this_shard(const std::vector<ListedTest>& listed) {
  const testing::UnitTest& unit_test = *testing::UnitTest::GetInstance();
  std::vector<ListedTest> kept;
  for (const ListedTest& test : listed) {
    bool elsewhere = false;
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
      if (suite.name() != test.suite) continue;
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const testing::TestInfo& info = *suite.GetTestInfo(j);
        if (info.name() == test.name) elsewhere = info.is_in_another_shard();
      }
    }
    if (!elsewhere) kept.push_back(test);
  }
  return kept;
}

int list_cases(const std::optional<ReportTarget>& target, const std::string& program,
               const std::vector<ListedTest>& listed) {
  const int status = RUN_ALL_TESTS();  // GoogleTest prints the listing
  if (!target) return status;
  const std::vector<ListedTest> shard = in_this_shard(listed);
  try {
    write_report(*target, [&](OutputSink& sink) { target->format->write_listing(sink, shard); });
  } catch (const std::exception& error) {
    return report_not_written(program, error);
  }
  return status;
}

int run_selected(const std::optional<ReportTarget>& target, const std::string& program,
                 FailureTexts& texts) {
  bool report_failed = false;
  const std::optional<Installed> console = install_console(texts);
  const Installed keeper(std::make_unique<TextKeeper>(texts, target.has_value()));
  std::optional<Installed> reporter;
  if (target) {
    reporter.emplace(std::make_unique<ReportWriter>(*target, texts, program, report_failed));
  }
  const int status = RUN_ALL_TESTS();
  return report_failed ? 1 : status;
}

int run_checked(int argc, char** argv, const char* suite_name, std::span<const Case> cases,
                std::string& program) {
  // A failure shows the tool's output as it wrote it: no "\r" added on
  // Windows.
  binary_standard_streams();
  const CheckedCommandLine line = check_command_line(argc, argv);
  program = line.program;
  if (!line.refused.empty()) return wrong_command_line(program, line.refused);
  if (line.help) return 0;  // GoogleTest has printed its help
  if (!line.report_error.empty()) {
    std::fprintf(stderr, "%s: cannot write the report: %s\n", program.c_str(),
                 line.report_error.c_str());
    return 1;
  }
  const std::optional<ReportTarget>& target = line.report;
  silence_gtest_reports();
  // From here on an ending signal removes a report's file that is not whole
  // yet, also before the first case or after the last. Where the handlers
  // cannot be installed, each case's own guard fails the case saying why.
  try {
    InterruptGuard::install_handlers();
  } catch (const std::system_error&) {
  }

  FailureTexts texts;
  register_cases(suite_name, cases, texts);
  // A filter that selects nothing is a mistake whether the cases are listed
  // or run. A shard that receives none of the selected cases is no failure:
  // the run as a whole runs them.
  const bool listing = GTEST_FLAG_GET(list_tests);
  const std::vector<ListedTest> selected = selected_cases(suite_name, cases, listing);
  if (selected.empty()) {
    return wrong_command_line(
        program, {"no case matched the filter \"" + std::string(GTEST_FLAG_GET(filter)) + "\""});
  }
  if (listing) return list_cases(target, program, selected);
  return run_selected(target, program, texts);
}

}  // namespace

int exit_status_of(const std::string& fallback_program,
                   const std::function<int(std::string&)>& body) noexcept {
  std::string program = fallback_program;
  try {
    try {
      return body(program);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), kOutOfMemory);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
    } catch (...) {
      std::fprintf(stderr, "%s: an exception of a type unknown to the runner\n", program.c_str());
    }
  } catch (...) {
    // Saying why needed memory that was not there: the status still tells.
  }
  return 1;
}

int run_cases(int argc, char** argv, const char* suite_name, std::span<const Case> cases) {
  return exit_status_of(argc > 0 && argv[0] != nullptr ? argv[0] : "", [&](std::string& program) {
    return run_checked(argc, argv, suite_name, cases, program);
  });
}

}  // namespace testkit

#include "testkit/runner/case_runner.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/process/interrupt.hpp"
#include "testkit/runner/case_console.hpp"
#include "testkit/runner/case_failures.hpp"
#include "testkit/runner/case_filter.hpp"
#include "testkit/runner/case_reports.hpp"
#include "testkit/runner/gtest_failure.hpp"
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
    // its temporary files deleted (the last link of the chain in
    // interrupt.hpp).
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
// The command line

// The name that messages and numbered report files carry.
std::string program_name(const char* argv0) {
  std::string name = std::filesystem::path(argv0 != nullptr ? argv0 : "").filename().string();
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

int wrong_command_line(const std::string& program, const std::vector<std::string>& reasons) {
  for (const std::string& reason : reasons) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), reason.c_str());
  }
  return kWrongCommandLine;
}

// GoogleTest answers --help alone; the forms that other programs answer,
// here on every system, mean the same.
bool is_help_alias(std::string_view arg) { return arg == "-h" || arg == "-?" || arg == "/?"; }

// The value of the option "--gtest_NAME=VALUE", or nullopt for any other
// argument.
std::optional<std::string_view> option_value(std::string_view arg, std::string_view name) {
  const std::string prefix = "--gtest_" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return std::nullopt;
  return arg.substr(prefix.size());
}

// Whether GoogleTest reads `value` as a number: it warns about any other on
// standard output, shows its help and carries on with the option's default.
// It reads with strtol and takes what strtol reads in full, an empty value as
// 0, but not the limits to which strtol clips a number beyond them: where long
// has 32 bits (Windows) those are 2147483647 and -2147483648 themselves.
bool is_int32(std::string_view value) {
  const std::string text(value);
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && number != std::numeric_limits<long>::max() &&
         number != std::numeric_limits<long>::min() && static_cast<std::int32_t>(number) == number;
}

constexpr std::string_view kInt32Options[] = {"repeat", "random_seed", "stack_trace_depth"};

// The command line as the runner hands it to GoogleTest: help aliases as
// --help; without --gtest_output, whose value the runner takes itself, since
// GoogleTest warns about a format it does not know and carries on; and
// without a number option whose value is no number, which the runner refuses.
struct CommandLine {
  std::vector<std::string> for_gtest;
  std::string output;
  std::vector<std::string> refused;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  line.for_gtest.emplace_back(argc > 0 ? argv[0] : "");
  line.output = GTEST_FLAG_GET(output);  // from GTEST_OUTPUT or XML_OUTPUT_FILE
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (is_help_alias(arg)) {
      line.for_gtest.emplace_back("--help");
      continue;
    }
    if (const auto output = option_value(arg, "output")) {
      line.output = *output;
      continue;
    }
    bool number_option = false;
    for (const std::string_view name : kInt32Options) {
      const auto value = option_value(arg, name);
      if (!value || is_int32(*value)) continue;
      line.refused.push_back("--gtest_" + std::string(name) + " takes a 32-bit integer, not \"" +
                             std::string(*value) + "\"");
      number_option = true;
    }
    if (!number_option) line.for_gtest.emplace_back(arg);
  }
  return line;
}

// Runs GoogleTest's own parsing on `line`, which takes the options that it
// understands; GoogleTest writes no report of its own.
void init_gtest(CommandLine& line) {
  std::vector<char*> args;
  for (std::string& arg : line.for_gtest) args.push_back(arg.data());
  args.push_back(nullptr);
  int count = static_cast<int>(line.for_gtest.size());
  GTEST_FLAG_SET(output, "");
  testing::InitGoogleTest(&count, args.data());
  // A flag file may have set it again.
  if (!GTEST_FLAG_GET(output).empty()) line.output = GTEST_FLAG_GET(output);
  std::vector<std::string> remaining(args.begin(), args.begin() + count);
  line.for_gtest = std::move(remaining);
}

struct Arguments {
  bool help = false;
  std::vector<std::string> unknown;
};

// InitGoogleTest takes the options that it understands out of argv. It leaves
// --help, and acts on it, and everything else that it did not understand, a
// misspelt option of its own included (for which it prints its help, as if
// asked).
Arguments remaining_arguments(const std::vector<std::string>& args) {
  Arguments arguments;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help") {
      arguments.help = true;
    } else {
      arguments.unknown.push_back("unknown argument: " + args[i]);
    }
  }
  return arguments;
}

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

std::string report_of(const ReportTarget& target, const testing::UnitTest& unit_test,
                      const FailureTexts& texts) {
  return target.format == ReportFormat::xml ? xml_report(unit_test, texts)
                                            : json_report(unit_test, texts);
}

// Writes the report after every iteration, as GoogleTest does, so that it
// holds the last one. A report that cannot be written fails the run.
class ReportWriter : public testing::EmptyTestEventListener {
 public:
  ReportWriter(ReportTarget target, const FailureTexts& texts, std::string program, bool& failed)
      : target_(std::move(target)), texts_(texts), program_(std::move(program)), failed_(failed) {}

  void OnTestIterationEnd(const testing::UnitTest& unit_test, int /*iteration*/) override {
    try {
      write_report(target_, report_of(target_, unit_test, texts_));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s: cannot write the report: %s\n", program_.c_str(), error.what());
      failed_ = true;
    }
  }

 private:
  ReportTarget target_;
  const FailureTexts& texts_;
  std::string program_;
  bool& failed_;
};

int list_cases(const std::optional<ReportTarget>& target, const std::string& program,
               const std::vector<ListedTest>& listed) {
  const int status = RUN_ALL_TESTS();  // GoogleTest prints the listing
  if (!target) return status;
  try {
    write_report(*target,
                 target->format == ReportFormat::xml ? xml_listing(listed) : json_listing(listed));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: cannot write the report: %s\n", program.c_str(), error.what());
    return 1;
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

// On Windows the C runtime writes "\r\n" for each "\n" of the standard
// streams: a failure would show the tool's output with carriage returns that
// it never wrote. The console gets the bytes as they are, on every system.
void show_output_as_written() {
#ifdef _WIN32
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace

int run_cases(int argc, char** argv, const char* suite_name, std::span<const Case> cases) {
  show_output_as_written();
  CommandLine line = read_command_line(argc, argv);
  init_gtest(line);
  const std::string program = program_name(argc > 0 ? argv[0] : nullptr);
  const Arguments arguments = remaining_arguments(line.for_gtest);
  std::vector<std::string> refused = std::move(line.refused);
  refused.insert(refused.end(), arguments.unknown.begin(), arguments.unknown.end());
  if (!arguments.unknown.empty()) refused.emplace_back("--help lists the options");
  if (!refused.empty()) return wrong_command_line(program, refused);
  if (arguments.help) return 0;  // GoogleTest has printed its help

  std::optional<ReportTarget> target;
  try {
    target = report_target(line.output, testing::UnitTest::GetInstance()->original_working_dir(),
                           program);
  } catch (const std::invalid_argument& error) {
    return wrong_command_line(program, {error.what()});
  }
  silence_gtest_reports();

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

}  // namespace testkit

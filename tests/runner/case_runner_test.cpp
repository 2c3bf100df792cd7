// The case runner's own pieces: the filter rule, the report target, the
// texts in the reports; and the runner as a whole against GoogleTest itself:
// the same failures, reported once through the runner and once through a
// plain GoogleTest assertion (console_reference.cpp), must print and
// report the same, whatever GoogleTest release the project is built with.
#include "testkit/runner/case_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "testkit/process/command.hpp"
#include "testkit/runner/case_filter.hpp"
#include "testkit/runner/case_reports.hpp"
#include "testkit/runner/report_destination.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "testkit/text/text.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/googletest_environment.hpp"
#include "tests/support/runner_output.hpp"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// No exception leaves the runner's entry

// An exception of each kind that the runner's work can meet, and what the
// entry says of it after the program's name.
struct Escape {
  const char* name;
  // A plain function pointer, so the throwing lambdas in the rows must capture nothing; the text
  // that goes with them stands in `says`, a string because some rows build it at run time.
  void (*raise)();
  std::string says;
};

// The C library's own words for an error: each library has its own.
std::string words_for(std::errc error) { return std::make_error_code(error).message(); }

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// row would appear as raw bytes, pointers included, which tell a reader nothing and can change
// between runs.
void PrintTo(const Escape& escape, std::ostream* out) { *out << escape.name; }

class RunnerEntry : public testing::TestWithParam<Escape> {};

// The callback sets `program` before it raises, so the expected message starts with "the_suite"
// and not with the "suite" passed in: a name learnt during the work must survive the exception.
// The `return 0` is not reached; it gives the lambda the int result that the entry expects.
TEST_P(RunnerEntry, EndsWithStatus1AndSaysWhyWhateverEscapes) {
  const Escape& escape = GetParam();
  testing::internal::CaptureStderr();
  const int status = testkit::exit_status_of("suite", [&](std::string& program) {
    program = "the_suite";
    escape.raise();
    return 0;
  });
  EXPECT_EQ(status, 1);
  // Taking the captured text also ends the capture begun above, which must happen before another
  // test can start its own. The comparison is of the whole text, so a second line or a missing
  // line end fails too.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("the_suite: ") + escape.says + "\n");
}

// A plain TEST, so its suite is "RunnerEntry", while the parameterised tests run as
// "Kinds/RunnerEntry"; the two do not clash over a fixture class. Status 2 is neither success nor
// the 1 given for an exception, so it shows that the callback's own value comes through.
TEST(RunnerEntry, GivesTheStatusOfWhatEndsWithout) {
  EXPECT_EQ(testkit::exit_status_of("suite", [](std::string&) { return 2; }), 2);
}

// The rows overlap on purpose: filesystem_error is a system_error, and all but the last derive
// from std::exception. bad_alloc expects advice in place of its what(), and the thrown int has no
// what() at all, so it can be met only by a handler for any type.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RunnerEntry,
    testing::Values(
        Escape{"filesystem_error",
               [] {
                 throw fs::filesystem_error(
                     "cannot examine", "r/",
                     std::make_error_code(std::errc::too_many_symbolic_link_levels));
               },
               // Each standard library words its own what().
               fs::filesystem_error("cannot examine", "r/",
                                    std::make_error_code(std::errc::too_many_symbolic_link_levels))
                   .what()},
        Escape{"system_error",
               [] {
                 // The constructor puts the given text first, then ": " and the error code's
                 // message, so the expected text is joined the same way from words_for().
                 throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                         "cannot open r");
               },
               "cannot open r: " + words_for(std::errc::permission_denied)},
        Escape{"bad_alloc", [] { throw std::bad_alloc(); },
               "out of memory (std::bad_alloc): allow this process more memory (ulimit -v, or "
               "its cgroup's limit)"},
        Escape{"invalid_argument", [] { throw std::invalid_argument("no such format"); },
               "no such format"},
        Escape{"case_failure", [] { throw testkit::CaseFailure("a case's reason"); },
               "a case's reason"},
        Escape{"not_a_std_exception", [] { throw 42; },
               "an exception of a type unknown to the runner"}),
    [](const testing::TestParamInfo<Escape>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which names a filter selects

struct FilterRow {
  const char* filter;
  const char* name;
  bool selected;
};

// The quotes keep an empty filter or an empty name visible in a failure message.
void PrintTo(const FilterRow& row, std::ostream* out) {
  *out << '"' << row.filter << "\" on \"" << row.name << '"';
}

class TestFilterSelects : public testing::TestWithParam<FilterRow> {};

TEST_P(TestFilterSelects, AsGoogleTestDoes) {
  const FilterRow& row = GetParam();
  // The name is the full one, suite and test joined by a dot, since patterns such as "s.*" match
  // across both.
  EXPECT_EQ(testkit::TestFilter(row.filter).selects(row.name), row.selected);
}

// A pattern must cover the whole name: "a*b*c" takes "aXbYbZc", where the first star has to stop
// at the right place, but not "aXbYc_", which goes on after the c. "**?" refuses "" because the
// question mark needs one character. In "x::y" the empty pattern between the colons adds nothing.
// "*-a-b" splits into "*" and "a-b", so "a" stays selected; a split at the last dash would leave
// "*-a", which does not match "a".
INSTANTIATE_TEST_SUITE_P(
    Rows, TestFilterSelects,
    testing::Values(FilterRow{"*", "s.a", true}, FilterRow{"s.a", "s.a", true},
                    FilterRow{"s.a", "s.ab", false}, FilterRow{"s.a", "S.a", false},
                    FilterRow{"s.?", "s.a", true}, FilterRow{"s.?", "s.ab", false},
                    FilterRow{"*.a", "s.a", true}, FilterRow{"a*b*c", "aXbYbZc", true},
                    FilterRow{"a*b*c", "aXbYc_", false}, FilterRow{"**?", "", false},
                    FilterRow{"x:s.b", "s.b", true}, FilterRow{"x::y", "s.b", false},
                    // An empty filter selects nothing, not everything.
                    FilterRow{"", "s.a", false},
                    // A negative part alone stands after an implied "*".
                    FilterRow{"-s.a", "s.a", false}, FilterRow{"-s.a", "s.b", true},
                    FilterRow{"-", "s.a", true}, FilterRow{"s.*-*b", "s.b", false},
                    FilterRow{"s.*-*b", "s.a", true},
                    // Everything after the first '-' is negative, later '-' included.
                    FilterRow{"*-a-b", "a-b", false}, FilterRow{"*-a-b", "a", true}));

// The prefix counts at the start of the suite's name, of the test's name, or of the part after a
// slash. It is case-sensitive, and the same word further inside a name has no effect.
TEST(IsDisabled, ByAPrefixOfTheSuiteOrTheTestOrOfAParameterisedName) {
  EXPECT_TRUE(testkit::is_disabled("DISABLED_suite", "test"));
  EXPECT_TRUE(testkit::is_disabled("suite", "DISABLED_test"));
  EXPECT_TRUE(testkit::is_disabled("suite", "param/DISABLED_test"));
  EXPECT_FALSE(testkit::is_disabled("suite", "test_DISABLED_"));
  EXPECT_FALSE(testkit::is_disabled("suite", "disabled_test"));
}

// ---------------------------------------------------------------------------
// Where a report goes

TEST(ReportTarget, FollowsGoogleTestsOutputOption) {
  // A real folder is needed because the answer for a directory depends on the files already in it.
  const testkit::TempDir work = testkit::TempDir::create();
  const fs::path& cwd = work.path();
  auto target = [&cwd](std::string_view output) {
    return testkit::report_target(output, cwd, "prog");
  };

  EXPECT_FALSE(target("").has_value());
  // A bare format falls back to "test_detail", whereas "xml:" with nothing after the colon,
  // further down, takes the program's name: cwd / "prog.xml".
  EXPECT_EQ(target("xml")->path, cwd / "test_detail.xml");
  EXPECT_EQ(target("json")->format->name(), "json");
  EXPECT_EQ(target("json")->path, cwd / "test_detail.json");
  EXPECT_EQ(target("xml:out/r.xml")->path, cwd / "out/r.xml");
  EXPECT_EQ(target("xml:out/r.xml")->format->name(), "xml");
#ifdef _WIN32
  const std::string elsewhere = "C:/elsewhere/r.json";  // absolute only with its drive
#else
  const std::string elsewhere = "/elsewhere/r.json";
#endif
  // An absolute path must come back as it was given, not placed under `cwd`.
  EXPECT_EQ(target("json:" + elsewhere)->path, elsewhere);
  EXPECT_EQ(target("xml:")->path, cwd / "prog.xml");

  // A directory gets a file named after the program, numbered past those
  // that are there already.
  EXPECT_EQ(target("json:reports/")->path, cwd / "reports/prog.json");
  // Until here "reports" did not exist, so the trailing slash alone marked it as a directory. Now
  // prog.json and prog_1.json are both taken, and the first free name is prog_2.json.
  fs::create_directory(cwd / "reports");
  testkit::write_file(cwd / "reports/prog.json", "{}");
  testkit::write_file(cwd / "reports/prog_1.json", "{}");
  EXPECT_EQ(target("json:reports/")->path, cwd / "reports/prog_2.json");

  // Written out instead of using EXPECT_THROW because the message is checked as well: it must
  // quote the whole option as the user gave it and name the formats that are accepted.
  try {
    target("yaml:r.yaml");
    ADD_FAILURE() << "an unknown format was taken";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "unknown report format in --gtest_output=yaml:r.yaml (use xml or json)");
  }
}

// ---------------------------------------------------------------------------
// Texts in the reports

struct ReportText {
  const char* name;
  std::string text;
  std::string in_xml;  // what an XML parser hands back; JSON hands back the decoded text
};

void PrintTo(const ReportText& row, std::ostream* out) { *out << row.name; }

std::string all_c0_controls() {
  std::string text;
  // Starts at 1, so NUL is left out and the text holds the 31 characters from 0x01 to 0x1F.
  for (char c = 1; c < 0x20; ++c) text += c;
  return text;
}

class ReportTexts : public testing::TestWithParam<ReportText> {};

// append_json_string() writes the inside of a literal, so the quotes are added here. The parser
// throws on a raw control character or invalid UTF-8, which also fails the test; the expected side
// goes through the lossy decoder because `text` may hold invalid bytes.
TEST_P(ReportTexts, JsonStringDecodesToTheTextExactly) {
  const ReportText& row = GetParam();
  std::string literal = "\"";
  testkit::append_json_string(literal, row.text);
  literal += '"';
  EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(),
            testkit::decode_utf8_lossy(row.text).view());
}

TEST_P(ReportTexts, XmlIsWellFormedAndShowsWhatXmlCannotCarry) {
  if (!runner_output::has_xml_parser()) GTEST_SKIP() << "no XML parser for this system";
  const ReportText& row = GetParam();
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"";
  // The same text goes into an attribute and into element content because XML treats them
  // differently: a parser turns a raw tab or line end in an attribute into a space, and a raw
  // carriage return in content into a line feed. Reading both back unchanged proves that such
  // characters were written as references where needed.
  testkit::append_xml_attribute(document, row.text);
  document += "\">";
  testkit::append_xml_text(document, row.text);
  document += "</r>\n";
  const testkit::TempDir dir = testkit::TempDir::create();
  const fs::path file = dir.path() / "r.xml";
  testkit::write_file(file, document);

  ASSERT_TRUE(runner_output::well_formed(file));
  EXPECT_EQ(runner_output::string_value(file, "/r"), row.in_xml);
  EXPECT_EQ(runner_output::string_value(file, "/r/@a"), row.in_xml);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReportTexts,
    testing::Values(
        ReportText{"all_c0_controls", all_c0_controls(),
                   "\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\u0008\t\n\\u000B\\u000C\r"
                   "\\u000E\\u000F\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017"
                   "\\u0018\\u0019\\u001A\\u001B\\u001C\\u001D\\u001E\\u001F"},
        ReportText{"line_ends_kept_as_they_are", "a\r\nb\rc\n\n", "a\r\nb\rc\n\n"},
        ReportText{"noncharacters", "a\xEF\xBF\xBE b\xEF\xBF\xBF c\xEF\xBF\xBD",
                   "a\\uFFFE b\\uFFFF c\xEF\xBF\xBD"},
        ReportText{"invalid_utf8_as_replacement_characters", "x\xFF y\xC3 z\xED\xA0\x80",
                   "x\xEF\xBF\xBD y\xEF\xBF\xBD z\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ReportText{"markup", "<a href=\"x\">&amp; 'q' ]]></a>", "<a href=\"x\">&amp; 'q' ]]></a>"},
        ReportText{"other_characters_unchanged",
                   "caf\xC3\xA9 \xE2\x80\xA8 \x7F \xF0\x9F\x98\x80 \\0 \"",
                   "caf\xC3\xA9 \xE2\x80\xA8 \x7F \xF0\x9F\x98\x80 \\0 \""}),
    [](const testing::TestParamInfo<ReportText>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The runner against GoogleTest itself

const char* const kWithRunner = test_support::build_paths::kReferenceWithCaseRunner;
const char* const kWithGoogleTest = test_support::build_paths::kReferenceWithGoogleTest;

// Both programs of a comparison are started through here, so they get the same arguments and the
// same treatment of the environment. A failing program is an ordinary result: the caller reads its
// status.
testkit::CapturedRun run_program(const char* program, const std::vector<std::string>& args) {
  testkit::Command command(program);
  for (const std::string& arg : args) command.arg(arg);
  return test_support::without_googletest_environment(command).run();
}

struct ConsoleFlags {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ConsoleFlags& flags, std::ostream* out) { *out << flags.name; }

class ConsoleOutput : public testing::TestWithParam<ConsoleFlags> {};

// Standard output is compared with the times taken out, standard error byte for byte.
TEST_P(ConsoleOutput, IsGoogleTestsOwnForTheSameFailures) {
  const testkit::CapturedRun runner = run_program(kWithRunner, GetParam().args);
  const testkit::CapturedRun gtest = run_program(kWithGoogleTest, GetParam().args);

  EXPECT_EQ(runner.status, gtest.status);
  EXPECT_EQ(runner_output::without_times(runner.out), runner_output::without_times(gtest.out));
  EXPECT_EQ(runner.err.view(), gtest.err.view());
  // Two runs that failed nothing, or printed nothing, would also be equal; this makes sure that
  // there were failure reports to compare.
  EXPECT_NE(runner.out.view().find(": Failure\n"), std::string_view::npos) << "nothing failed";
}

// Colour is asked for outright because the output is captured and does not go to a terminal. The
// fixed seed gives both programs the same shuffle to follow; with a seed taken from the clock
// their orders could differ.
INSTANTIATE_TEST_SUITE_P(
    Flags, ConsoleOutput,
    testing::Values(ConsoleFlags{"plain", {}}, ConsoleFlags{"brief", {"--gtest_brief=1"}},
                    ConsoleFlags{"without_times", {"--gtest_print_time=0"}},
                    ConsoleFlags{"in_colour", {"--gtest_color=yes"}},
                    ConsoleFlags{"one_case", {"--gtest_filter=*_lines"}},
                    ConsoleFlags{"shuffled_twice",
                                 {"--gtest_shuffle", "--gtest_random_seed=7", "--gtest_repeat=2"}}),
    [](const testing::TestParamInfo<ConsoleFlags>& info) { return info.param.name; });

// The options that take a 32-bit integer: the runner refuses exactly the
// values about which GoogleTest warns and carries on as if they were not
// given. Listed, not run: GoogleTest repeats forever for a count of -1.
struct Int32Value {
  const char* name;
  const char* value;
};

void PrintTo(const Int32Value& value, std::ostream* out) { *out << value.name; }

class Int32Option
    : public testing::TestWithParam<std::tuple<std::string /* option */, Int32Value>> {};

// No table here says which values are valid: GoogleTest's own answer picks the branch, so the test
// follows the release it is built with. Its warning is looked for on standard output, the runner's
// refusal on standard error.
TEST_P(Int32Option, IsRefusedExactlyWhereGoogleTestWarnsAboutItsValue) {
  const std::string option = "--gtest_" + std::get<0>(GetParam());
  const std::string value = std::get<1>(GetParam()).value;
  const std::vector<std::string> args = {"--gtest_list_tests", option + "=" + value};
  const testkit::CapturedRun runner = run_program(kWithRunner, args);
  const testkit::CapturedRun gtest = run_program(kWithGoogleTest, args);

  if (gtest.out.view().find("is expected to be a 32-bit integer") != std::string_view::npos) {
    EXPECT_EQ(runner.status, testkit::ExitStatus::exited(testkit::kWrongCommandLine));
    EXPECT_THAT(
        runner.err.str(),
        testing::EndsWith(": " + option + " takes a 32-bit integer, not \"" + value + "\"\n"));
  } else {
    // An accepted value must leave no trace: the same status and listing as GoogleTest's, and
    // nothing on standard error. The listings carry no times, so they are compared as they are.
    EXPECT_EQ(runner.status, gtest.status) << runner.err;
    EXPECT_EQ(runner.out.view(), gtest.out.view());
    EXPECT_EQ(runner.err.view(), "");
  }
}

// Three options with seven values make 21 tests. The values stand on both sides of each limit:
// 2147483647 fits in 32 bits and 2147483648 does not, -2147483648 fits and -2147483649 does not.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Int32Option,
    testing::Combine(testing::Values("repeat", "random_seed", "stack_trace_depth"),
                     testing::Values(Int32Value{"largest", "2147483647"},
                                     Int32Value{"one_beyond_the_largest", "2147483648"},
                                     Int32Value{"minus_one", "-1"},
                                     Int32Value{"least", "-2147483648"},
                                     Int32Value{"one_below_the_least", "-2147483649"},
                                     Int32Value{"empty", ""}, Int32Value{"no_number", "abc"})),
    [](const testing::TestParamInfo<Int32Option::ParamType>& info) {
      // Both parts are needed, since test names must be unique within the instantiation; "repeat"
      // with "largest" becomes "repeat_largest". The names may hold letters, digits and
      // underscores, which is why the values have names of their own.
      return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
    });

// A disabled case runs only when asked for: a filter that names nothing else
// selects no case to run, which the runner refuses where GoogleTest would
// pass having run nothing.
TEST(RunnerSelection, DisabledCaseRunsOnlyWhenDisabledCasesAreAskedFor) {
  const std::string filter = "--gtest_filter=reference.DISABLED_passes";
  const testkit::CapturedRun alone = run_program(kWithRunner, {filter});
  EXPECT_EQ(alone.status, testkit::ExitStatus::exited(testkit::kWrongCommandLine));
  EXPECT_THAT(alone.err.str(), testing::EndsWith(": no case matched the filter "
                                                 "\"reference.DISABLED_passes\"\n"));

  const testkit::CapturedRun asked =
      run_program(kWithRunner, {filter, "--gtest_also_run_disabled_tests"});
  EXPECT_EQ(asked.status, testkit::ExitStatus::exited(0)) << asked.err;
  // Status 0 alone could also mean that nothing ran; the OK line shows that the case did.
  EXPECT_THAT(asked.out.str(), testing::HasSubstr("[       OK ] reference.DISABLED_passes"));
}

// Times and timestamps differ from run to run.
void drop_times(nlohmann::json& json) {
  // erase() by key throws on a value that is not an object, hence the test; on an object that
  // lacks the key it does nothing.
  if (json.is_object()) {
    json.erase("time");
    json.erase("timestamp");
  }
  // Needed to end the recursion: iterating over a number or a string in this library yields the
  // value itself once, so without the test the call would repeat on the same value without end.
  if (json.is_structured()) {
    for (auto& item : json) drop_times(item);
  }
}

// Empties the values but keeps the attributes: ` time="0.01"` becomes ` time=""`, so an attribute
// that one report lacks still shows as a difference. `at` is moved past the opening quote first,
// and the next search goes on from there, so the emptied attribute is not found again.
std::string without_time_attributes(std::string xml) {
  for (const char* name : {" time=\"", " timestamp=\""}) {
    for (std::size_t at = xml.find(name); at != std::string::npos; at = xml.find(name, at)) {
      at += std::string_view(name).size();
      xml.erase(at, xml.find('"', at) - at);
    }
  }
  return xml;
}

// Whether `text` has the form of `form`, in which each 9 stands for a digit:
// GoogleTest's regular expressions on Windows know no classes or counts.
testing::AssertionResult has_form(std::string_view text, std::string_view form) {
  // The sizes must be compared first: std::equal takes its length from `form` and would read past
  // the end of a shorter `text`.
  const bool same = text.size() == form.size() &&
                    std::equal(form.begin(), form.end(), text.begin(), [](char f, char t) {
                      return f == '9' ? t >= '0' && t <= '9' : f == t;
                    });
  if (same) return testing::AssertionSuccess();
  return testing::AssertionFailure() << '"' << text << "\" does not have the form " << form;
}

class ReferenceReports : public testing::Test {
 protected:
  // The report of `program`, run with `args` and --gtest_output=FORMAT:FILE,
  // which leaves nothing else beside it.
  fs::path report(const char* program, const std::string& format,
                  std::vector<std::string> args) const {
    // This compares pointers, not text, so `program` must be one of the two constants above; the
    // same path held elsewhere would count as "gtest". The two names keep both programs' reports
    // side by side in one folder.
    fs::path file =
        dir_.path() / (std::string(program == kWithRunner ? "runner" : "gtest") + "." + format);
    args.push_back("--gtest_output=" + format + ":" + testkit::path_text(file));
    // Listed before the run because a test calls this several times and earlier reports are still
    // there. What is expected afterwards is those plus the new file, so a stray temporary file
    // fails the test. The exit status is ignored, as cases that fail must still be reported.
    std::set<fs::path> expected = names();
    expected.insert(file);
    run_program(program, args);
    EXPECT_EQ(names(), expected);
    return file;
  }

  std::set<fs::path> names() const {
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path());
    return names;
  }

  // GoogleTest makes a new fixture object for each test, so each starts with an empty folder, and
  // the folder lasts until the test's last report has been read.
  testkit::TempDir dir_ = testkit::TempDir::create();
};

TEST_F(ReferenceReports, JsonHasGoogleTestsKeysAndValues) {
  // GoogleTest's own JSON writes each byte above 0x7F as a character of its
  // own, so the case with non-ASCII text is left out here.
  const std::vector<std::string> args = {"--gtest_filter=-*utf8"};
  nlohmann::json runner =
      nlohmann::json::parse(testkit::read_file(report(kWithRunner, "json", args)));
  nlohmann::json gtest =
      nlohmann::json::parse(testkit::read_file(report(kWithGoogleTest, "json", args)));
  // The form has to be checked before drop_times() removes these keys. After that, the comparison
  // no longer notices a time key missing on one side. Objects compare without regard to the order
  // of their keys.
  EXPECT_TRUE(has_form(runner.at("timestamp").get<std::string>(), "9999-99-99T99:99:99Z"));
  EXPECT_THAT(runner.at("time").get<std::string>(), testing::EndsWith("s"));
  drop_times(runner);
  drop_times(gtest);
  EXPECT_EQ(runner, gtest) << "runner:\n" << runner.dump(2) << "\ngtest:\n" << gtest.dump(2);
}

TEST_F(ReferenceReports, XmlHasGoogleTestsElementsAttributesAndValues) {
  if (!runner_output::has_xml_parser()) GTEST_SKIP() << "no XML parser for this system";
  const fs::path runner = report(kWithRunner, "xml", {});
  const fs::path gtest = report(kWithGoogleTest, "xml", {});
  ASSERT_TRUE(runner_output::well_formed(runner));
  ASSERT_TRUE(runner_output::well_formed(gtest));
  // The XML timestamp differs in form from the JSON one: it has milliseconds and no final Z. The
  // values themselves cannot be compared, as the two programs run one after the other.
  EXPECT_TRUE(has_form(runner_output::string_value(runner, "/testsuites/@timestamp"),
                       "9999-99-99T99:99:99.999"));
  EXPECT_EQ(without_time_attributes(runner_output::canonical(runner)),
            without_time_attributes(runner_output::canonical(gtest)));
}

TEST_F(ReferenceReports, ListingsAreGoogleTestsOwn) {
  const std::vector<std::string> args = {"--gtest_list_tests"};
  // The compiler may evaluate these two calls in either order; report() allows for that by listing
  // the folder anew before each run. The JSON half comes before the skip, so it is checked even
  // where there is no XML parser.
  EXPECT_EQ(nlohmann::json::parse(testkit::read_file(report(kWithRunner, "json", args))),
            nlohmann::json::parse(testkit::read_file(report(kWithGoogleTest, "json", args))));
  if (!runner_output::has_xml_parser()) GTEST_SKIP() << "no XML parser for this system";
  const fs::path runner = report(kWithRunner, "xml", args);
  ASSERT_TRUE(runner_output::well_formed(runner));
  EXPECT_EQ(runner_output::canonical(runner),
            runner_output::canonical(report(kWithGoogleTest, "xml", args)));
}

}  // namespace

// The JSON report: GoogleTest's JSON, valid JSON whatever bytes a case's
// output held.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/runner/case_reports.hpp"
#include "testkit/runner/gtest_failure.hpp"
#include "testkit/runner/internal/report_stream.hpp"
#include "testkit/runner/report_format.hpp"
#include "testkit/text/text.hpp"

namespace testkit {
namespace {

using detail::for_each_suite;
using detail::kHexDigits;
using detail::ReportStream;
using detail::seconds;

// Null means that JSON has no short escape for the character, not that it may stand as it is:
// append_json_string() still has to write the remaining control characters in hex.
const char* json_escape(char c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// RFC 3339 in UTC, the zone that its "Z" names.
std::string json_timestamp(testing::TimeInMillis ms) {
  // A time that cannot be converted leaves the timestamp an empty string; the report is still
  // written.
  const std::optional<std::tm> utc = detail::calendar_time(ms, false);
  return utc ? detail::date_and_time(*utc) + "Z" : "";
}

// Writes the punctuation by hand as it walks the results, so nothing checks the nesting. Members
// put their comma after themselves unless they are the last, while array elements put it before
// themselves unless they are the first.
class JsonRenderer {
 public:
  JsonRenderer(const FailureTexts& texts, OutputSink& sink) : texts_(texts), out_(sink) {}

  // Must be the last call: the stream's destructor writes nothing, so up to 65535 bytes still
  // gathered would be lost.
  void finish() { out_.finish(); }

  void raw(std::string_view text) { out_.raw(text); }
  void string_text(std::string_view text) { out_.escaped(text, append_json_string); }
  void indent(std::size_t width) { raw(std::string(width, ' ')); }
  // The name goes out unescaped, so it has to be plain text such as the literals used here.
  void key(std::size_t width, std::string_view name) {
    indent(width);
    raw("\"");
    raw(name);
    raw("\": ");
  }
  void string(std::string_view value) {
    raw("\"");
    string_text(value);
    raw("\"");
  }
  // With `last` neither the comma nor the line end is written; the caller continues the line.
  void member(std::size_t width, std::string_view name, std::string_view value, bool last = false) {
    key(width, name);
    string(value);
    if (!last) raw(",\n");
  }
  // A literal 0 picks this overload, because an integer conversion ranks above building a
  // string_view from a null pointer.
  void member(std::size_t width, std::string_view name, long long value, bool last = false) {
    key(width, name);
    raw(std::to_string(value));
    if (!last) raw(",\n");
  }

  void unit_test(const testing::UnitTest& unit_test) {
    raw("{\n");
    member(2, "tests", unit_test.reportable_test_count());
    member(2, "failures", unit_test.failed_test_count());
    member(2, "disabled", unit_test.reportable_disabled_test_count());
    member(2, "errors", 0);
    if (GTEST_FLAG_GET(shuffle)) member(2, "random_seed", unit_test.random_seed());
    member(2, "timestamp", json_timestamp(unit_test.start_timestamp()));
    member(2, "time", seconds(unit_test.elapsed_time()) + "s");
    member(2, "name", "AllTests");
    key(2, "testsuites");
    raw("[\n");
    // A flag rather than `i > 0`: if suite 0 is skipped and suite 1 is the first one written, the
    // index would put a comma right after the bracket.
    bool comma = false;
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
      if (suite.reportable_test_count() == 0) continue;
      if (comma) raw(",\n");
      comma = true;
      test_suite(suite);
    }
    // Failures recorded while no test was running belong to no suite, so they get an element of
    // their own, which may be the only one in the array.
    if (unit_test.ad_hoc_test_result().Failed()) {
      if (comma) raw(",\n");
      outside_tests(unit_test.ad_hoc_test_result());
    }
    raw("\n  ]\n}\n");
  }

 private:
  void test_suite(const testing::TestSuite& suite) {
    indent(4);
    raw("{\n");
    member(6, "name", suite.name());
    member(6, "tests", suite.reportable_test_count());
    member(6, "failures", suite.failed_test_count());
    member(6, "disabled", suite.reportable_disabled_test_count());
    member(6, "errors", 0);
    member(6, "timestamp", json_timestamp(suite.start_timestamp()));
    member(6, "time", seconds(suite.elapsed_time()) + "s");
    key(6, "testsuite");
    raw("[\n");
    bool comma = false;
    // Deliberately unlike the XML report: the JSON one lists the tests of the
    // other shards too, as GoogleTest's own JSON report does.
    for (int i = 0; i < suite.total_test_count(); ++i) {
      const testing::TestInfo& test = *suite.GetTestInfo(i);
      if (!test.is_reportable()) continue;
      if (comma) raw(",\n");
      comma = true;
      test_case(suite.name(), test);
    }
    raw("\n      ]\n    }");
  }

  void test_case(const char* suite_name, const testing::TestInfo& test) {
    const testing::TestResult& result = *test.result();
    indent(8);
    raw("{\n");
    member(10, "name", test.name());
    // These are null for a test without parameters; the member is then left out, since a
    // string_view must not be built from null.
    if (test.value_param() != nullptr) member(10, "value_param", test.value_param());
    if (test.type_param() != nullptr) member(10, "type_param", test.type_param());
    member(10, "file", test.file());
    member(10, "line", test.line());
    member(10, "status", test.should_run() ? "RUN" : "NOTRUN");
    member(10, "result",
           !test.should_run() ? "SUPPRESSED" : (result.Skipped() ? "SKIPPED" : "COMPLETED"));
    member(10, "timestamp", json_timestamp(result.start_timestamp()));
    member(10, "time", seconds(result.elapsed_time()) + "s");
    // No comma here: failures() writes one only if a failure follows, and it also closes the
    // object opened above.
    member(10, "classname", suite_name, true);
    failures(&test, result);
  }

  // Stands in for a suite with a single unnamed test. The counts are fixed at 1 however many
  // failures the result holds; the failures array lists each of them.
  void outside_tests(const testing::TestResult& result) {
    indent(4);
    raw("{\n");
    member(6, "name", "NonTestSuiteFailure");
    member(6, "tests", 1);
    member(6, "failures", 1);
    member(6, "disabled", 0);
    member(6, "skipped", 0);
    member(6, "errors", 0);
    member(6, "time", seconds(result.elapsed_time()) + "s");
    member(6, "timestamp", json_timestamp(result.start_timestamp()));
    key(6, "testsuite");
    raw("[\n");
    indent(8);
    raw("{\n");
    member(10, "name", "");
    member(10, "status", "RUN");
    member(10, "result", "COMPLETED");
    member(10, "timestamp", json_timestamp(result.start_timestamp()));
    member(10, "time", seconds(result.elapsed_time()) + "s");
    member(10, "classname", "", true);
    failures(nullptr, result);
    raw("\n      ]\n    }");
  }

  // The failures of a result, then the end of its testcase object.
  void failures(const testing::TestInfo* test, const testing::TestResult& result) {
    int count = 0;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.failed()) continue;
      // For the first failure this comma follows the "classname" member, for later ones it
      // separates the array's elements. Two failures thus give: comma, key and bracket, object,
      // comma, object.
      raw(",\n");
      if (++count == 1) {
        key(10, "failures");
        raw("[\n");
      }
      // Looked up by the part's index among all parts, not by `count`: the runner files a text
      // under the number of parts recorded before it. After one part that is no failure, the first
      // failure has index 1.
      const ShownFailure message = texts_.message(test, i, part);
      indent(12);
      raw("{\n");
      key(14, "failure");
      raw("\"");
      // One JSON string written in four pieces between hand-written quotes, so that a very long
      // text is not copied into a joined string first. Each piece is decoded on its own.
      string_text(gtest::report_location(part.file_name(), part.line_number()));
      string_text("\n");
      string_text(message.text);
      string_text(message.appended);
      raw("\",\n");
      member(14, "type", "", true);
      raw("\n");
      indent(12);
      raw("}");
    }
    // The array was opened only by a first failure, so only then is there one to close.
    if (count > 0) {
      raw("\n");
      indent(10);
      raw("]");
    }
    raw("\n");
    indent(8);
    raw("}");
  }

  const FailureTexts& texts_;
  ReportStream out_;
};

class JsonReport final : public detail::RenderedFormat<JsonRenderer> {
 public:
  std::string_view name() const noexcept override { return "json"; }
  void write_listing(OutputSink& sink, const std::vector<ListedTest>& tests) const override {
    // A listing has no failures, but the renderer keeps a reference to the texts, so this empty
    // object must outlive it.
    const FailureTexts none;
    JsonRenderer writer(none, sink);
    writer.raw("{\n");
    writer.member(2, "tests", static_cast<long long>(tests.size()));
    writer.member(2, "name", "AllTests");
    writer.key(2, "testsuites");
    writer.raw("[\n");
    bool comma = false;
    // Only neighbouring tests of the same suite form a group. `end` is one past the group's last
    // test: begin 3 and end 5 hold two tests.
    for_each_suite(tests, [&](std::string_view suite, std::size_t begin, std::size_t end) {
      if (comma) writer.raw(",\n");
      comma = true;
      writer.raw("    {\n");
      writer.member(6, "name", suite);
      writer.member(6, "tests", static_cast<long long>(end - begin));
      writer.key(6, "testsuite");
      writer.raw("[\n");
      for (std::size_t i = begin; i < end; ++i) {
        // The index is enough here, as no test of the group is skipped.
        if (i > begin) writer.raw(",\n");
        writer.raw("        {\n");
        writer.member(10, "name", tests[i].name);
        writer.member(10, "file", tests[i].file);
        writer.member(10, "line", tests[i].line, true);
        writer.raw("\n        }");
      }
      writer.raw("\n      ]\n    }");
    });
    writer.raw("\n  ]\n}\n");
    writer.finish();
  }
};

}  // namespace

// Copies stretches that need no escape in one go; `run` is where the pending stretch starts. For
// a"b the quote at 1 flushes "a", writes the escape and sets `run` to 2, and the "b" is appended
// after the loop.
void append_json_string(std::string& out, std::string_view bytes) {
  const DecodedText decoded = decode_utf8_lossy(bytes);
  const std::string_view text = decoded.view();
  out.reserve(out.size() + text.size());
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const char* escape = json_escape(text[at]);
    // Compared as unsigned: the bytes of a multi-byte character are 0x80 or more and would be
    // negative in a signed char, so they would be taken for controls.
    if (escape == nullptr && byte >= 0x20) continue;
    out.append(text.substr(run, at - run));
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
    run = at + 1;
  }
  // The stretch after the last escape, or the whole text if nothing was escaped.
  out.append(text.substr(run));
}

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const ReportFormat& json_report_format() {
  static const JsonReport format;
  return format;
}

}  // namespace testkit

// The XML report: GoogleTest's XML, well-formed XML 1.0 whatever bytes a
// case's output held.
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

// Appends a backslash, "u" and four hex digits, highest first: the shifts 12, 8, 4 and 0 pick one
// digit each, so code 1 gives 0001 after the "u". XML 1.0 forbids most control characters even as
// references, so they are shown as plain text instead.
void append_visible_escape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

// The UTF-8 encodings of U+FFFE and U+FFFF: EF BF BE and EF BF BF. In
// well-formed UTF-8 an EF byte always starts a character, so a match is
// always one of these characters.
bool is_noncharacter_at(std::string_view text, std::size_t at) noexcept {
  // The byte at `at` is not checked here: the caller must have seen 0xEF there. The length test
  // keeps both reads inside the text, and the mask 0xFE drops the lowest bit, so that 0xBE and
  // 0xBF both match.
  return at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
         (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE;
}

// What a character of well-formed UTF-8 becomes in XML; nullptr when it
// stands as it is. `attribute` also turns the white space that attribute
// normalisation would change into references.
const char* xml_reference(char c, bool attribute) noexcept {
  // A parser turns a bare carriage return into a line feed, even in element text, so that one is a
  // reference in both places. Quotes matter only in attributes, whose values stand between double
  // quotes here.
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '\r':
      return "&#xD;";
    case '"':
      return attribute ? "&quot;" : nullptr;
    case '\t':
      return attribute ? "&#x9;" : nullptr;
    case '\n':
      return attribute ? "&#xA;" : nullptr;
    default:
      return nullptr;
  }
}

// Decodes first, since the checks below rely on well-formed UTF-8, then copies unchanged stretches
// whole and replaces only what XML cannot hold. For "a<b" it appends "a" and the reference at
// index 1, sets `run` to 2, and the last append adds "b". `text` is a view of `decoded`, which
// must outlive it.
void append_xml(std::string& out, std::string_view bytes, bool attribute) {
  const DecodedText decoded = decode_utf8_lossy(bytes);
  const std::string_view text = decoded.view();
  out.reserve(out.size() + text.size());
  std::size_t run = 0;  // start of the characters not yet appended
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const char* reference = nullptr;
    bool invisible = false;
    if (byte == 0xEF) {
      invisible = is_noncharacter_at(text, at);
    } else {
      reference = xml_reference(text[at], attribute);
      // In element text, tab and line feed have no reference but are legal XML, so they must not
      // count as invisible.
      invisible = reference == nullptr && byte < 0x20 && byte != '\t' && byte != '\n';
    }
    if (reference == nullptr && !invisible) continue;
    out.append(text.substr(run, at - run));
    if (reference != nullptr) {
      out += reference;
      run = at + 1;
    } else if (byte == 0xEF) {
      // The lowest bit of the third byte tells the two apart: 0xBE adds 0 and gives FFFE, 0xBF
      // adds 1 and gives FFFF.
      append_visible_escape(out, 0xFFFEU + (static_cast<unsigned char>(text[at + 2]) & 1U));
      // Steps over the two continuation bytes, so that neither is examined nor copied as a
      // character of its own.
      at += 2;
      run = at + 1;
    } else {
      append_visible_escape(out, byte);
      run = at + 1;
    }
  }
  out.append(text.substr(run));
}

// Local time with milliseconds and no zone, as GoogleTest's XML has it.
std::string xml_timestamp(testing::TimeInMillis ms) {
  // Without a calendar time the attribute is still written, with an empty value.
  const std::optional<std::tm> local = detail::calendar_time(ms, true);
  if (!local) return "";
  // The hundreds digit is written apart from the other two: 567 splits into 5 and 67.
  const auto millis = static_cast<int>(ms % 1000);
  return detail::date_and_time(*local) + "." + std::to_string(millis / 100) +
         detail::two_digits(millis % 100);
}

// Writes elements straight to the stream in document order and keeps no stack of open ones, so
// each method must balance its own tags. None of the element methods calls finish(): whoever
// drives the renderer does so after the last piece.
class XmlRenderer {
 public:
  XmlRenderer(const FailureTexts& texts, OutputSink& sink) : texts_(texts), out_(sink) {}

  void finish() { out_.finish(); }

  void declaration() { raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }
  // For markup and fixed names only: nothing is escaped here, so text from a test must go through
  // attribute_text() or element_text().
  void raw(std::string_view text) { out_.raw(text); }
  void attribute_text(std::string_view text) { out_.escaped(text, append_xml_attribute); }
  void element_text(std::string_view text) { out_.escaped(text, append_xml_text); }
  void attribute(std::string_view name, std::string_view value) {
    raw(" ");
    raw(name);
    raw("=\"");
    attribute_text(value);
    raw("\"");
  }
  // A literal 0 also lands here, because an integer conversion ranks above building a string_view
  // from a null pointer.
  void attribute(std::string_view name, long long value) { attribute(name, std::to_string(value)); }

  void unit_test(const testing::UnitTest& unit_test) {
    declaration();
    raw("<testsuites");
    attribute("tests", unit_test.reportable_test_count());
    attribute("failures", unit_test.failed_test_count());
    attribute("disabled", unit_test.reportable_disabled_test_count());
    attribute("errors", 0);
    attribute("time", seconds(unit_test.elapsed_time()));
    attribute("timestamp", xml_timestamp(unit_test.start_timestamp()));
    if (GTEST_FLAG_GET(shuffle)) attribute("random_seed", unit_test.random_seed());
    attribute("name", "AllTests");
    raw(">\n");
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
      // A suite whose tests were all filtered out gets no element.
      if (suite.reportable_test_count() > 0) test_suite(suite);
    }
    // Such failures belong to no suite, so the loop above cannot reach them.
    if (unit_test.ad_hoc_test_result().Failed()) outside_tests(unit_test.ad_hoc_test_result());
    raw("</testsuites>\n");
  }

 private:
  void test_suite(const testing::TestSuite& suite) {
    raw("  <testsuite");
    attribute("name", suite.name());
    attribute("tests", suite.reportable_test_count());
    attribute("failures", suite.failed_test_count());
    attribute("disabled", suite.reportable_disabled_test_count());
    attribute("skipped", suite.skipped_test_count());
    attribute("errors", 0);
    attribute("time", seconds(suite.elapsed_time()));
    attribute("timestamp", xml_timestamp(suite.start_timestamp()));
    raw(">\n");
    // The other shards' tests are left out here but not in the JSON report,
    // as GoogleTest's own reports do: keep the two unlike.
    for (int i = 0; i < suite.total_test_count(); ++i) {
      const testing::TestInfo& test = *suite.GetTestInfo(i);
      if (test.is_reportable() && !test.is_in_another_shard()) test_case(suite.name(), test);
    }
    raw("  </testsuite>\n");
  }

  // Leaves the start tag without its ">", because only parts() finds out whether the element has
  // content. Nothing but attributes may be written before that call.
  void test_case(const char* suite_name, const testing::TestInfo& test) {
    const testing::TestResult& result = *test.result();
    raw("    <testcase");
    attribute("name", test.name());
    // Both parameters are null for a test that has none, and a string_view must not be built from
    // null.
    if (test.value_param() != nullptr) attribute("value_param", test.value_param());
    if (test.type_param() != nullptr) attribute("type_param", test.type_param());
    attribute("file", test.file());
    attribute("line", test.line());
    // A disabled test that the filter selects is still listed, as "notrun" and "suppressed"; one
    // that skips itself while running is "run" and "skipped".
    attribute("status", test.should_run() ? "run" : "notrun");
    attribute("result",
              !test.should_run() ? "suppressed" : (result.Skipped() ? "skipped" : "completed"));
    attribute("time", seconds(result.elapsed_time()));
    attribute("timestamp", xml_timestamp(result.start_timestamp()));
    attribute("classname", suite_name);
    parts(&test, result);
  }

  // A failure outside every test, such as one of a global set-up.
  void outside_tests(const testing::TestResult& result) {
    // All the failures share one nameless testcase, so the counts are fixed at 1 however many
    // parts failed.
    raw("  <testsuite");
    attribute("name", "NonTestSuiteFailure");
    attribute("tests", 1);
    attribute("failures", 1);
    attribute("disabled", 0);
    attribute("skipped", 0);
    attribute("errors", 0);
    attribute("time", seconds(result.elapsed_time()));
    attribute("timestamp", xml_timestamp(result.start_timestamp()));
    raw(">\n");
    raw("    <testcase");
    attribute("name", "");
    attribute("status", "run");
    attribute("result", "completed");
    attribute("classname", "");
    attribute("time", seconds(result.elapsed_time()));
    attribute("timestamp", xml_timestamp(result.start_timestamp()));
    parts(nullptr, result);
    raw("  </testsuite>\n");
  }

  // The failures and skips of a result, then the end of its testcase element.
  void parts(const testing::TestInfo* test, const testing::TestResult& result) {
    // Tells whether the start tag has got its ">". A passing test never sets it and ends in " />";
    // with two failures the ">" is written once, before the first, and a closing tag follows both.
    bool opened = false;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.failed() && !part.skipped()) continue;
      if (!opened) raw(">\n");
      opened = true;
      const char* element = part.failed() ? "failure" : "skipped";
      const std::string location = gtest::report_location(part.file_name(), part.line_number());
      // `i` is the part's index in the whole result, counting the successes passed over above, and
      // must stay the one given to GetTestPartResult().
      const ShownFailure summary = texts_.summary(test, i, part);
      const ShownFailure message = texts_.message(test, i, part);
      raw("      <");
      raw(element);
      raw(" message=\"");
      attribute_text(location);
      // Comes out as a reference, since a parser would turn a bare line feed in an attribute into
      // a space.
      attribute_text("\n");
      attribute_text(summary.text);
      attribute_text(summary.appended);
      // The leading quote closes the message attribute; only a failure carries a type.
      raw(part.failed() ? "\" type=\"\">" : "\">");
      element_text(location);
      element_text("\n");
      element_text(message.text);
      element_text(message.appended);
      raw("</");
      raw(element);
      raw(">\n");
    }
    raw(opened ? "    </testcase>\n" : " />\n");
  }

  // Borrowed, so the texts must outlive the renderer.
  const FailureTexts& texts_;
  ReportStream out_;
};

// Only the name and the listing are defined here; write_run() comes from the base, which is given
// the renderer.
class XmlReport final : public detail::RenderedFormat<XmlRenderer> {
 public:
  std::string_view name() const noexcept override { return "xml"; }
  void write_listing(OutputSink& sink, const std::vector<ListedTest>& tests) const override {
    // A listing has no results to look up, but the renderer keeps a reference, so this must be
    // declared before it.
    const FailureTexts none;
    XmlRenderer writer(none, sink);
    writer.declaration();
    writer.raw("<testsuites");
    writer.attribute("tests", static_cast<long long>(tests.size()));
    writer.attribute("name", "AllTests");
    writer.raw(">\n");
    // `end` is one past the suite's last test: a range from 3 to 5 holds 2 tests.
    for_each_suite(tests, [&](std::string_view suite, std::size_t begin, std::size_t end) {
      writer.raw("  <testsuite");
      writer.attribute("name", suite);
      writer.attribute("tests", static_cast<long long>(end - begin));
      writer.raw(">\n");
      for (std::size_t i = begin; i < end; ++i) {
        writer.raw("    <testcase");
        writer.attribute("name", tests[i].name);
        writer.attribute("file", tests[i].file);
        writer.attribute("line", tests[i].line);
        writer.raw(" />\n");
      }
      writer.raw("  </testsuite>\n");
    });
    writer.raw("</testsuites>\n");
    writer.finish();
  }
};

}  // namespace

void append_xml_text(std::string& out, std::string_view text) { append_xml(out, text, false); }

void append_xml_attribute(std::string& out, std::string_view text) { append_xml(out, text, true); }

// Built on the first call and kept until the program exits, so the address stays valid for every
// ReportTarget that holds it.
const ReportFormat& xml_report_format() {
  static const XmlReport format;
  return format;
}

}  // namespace testkit

/*
 * Writes XML and JSON documents, either the results of a run or a plain list of tests. Each write
 * function sets up a renderer, walks the tests through it and calls finish last. The renderer
 * passes markup on unescaped and sends names, paths and failure texts through an escaper, and both
 * land in one buffer that is emptied into the sink whenever it reaches kPiece bytes. Failure texts
 * are looked up by test and part index, with a null test for failures outside every test.
 */
#include "testkit/runner/case_reports.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <sstream>
#include <utility>

#include "testkit/runner/gtest_failure.hpp"
#include "testkit/text/text.hpp"

namespace testkit {
namespace {

// ---------------------------------------------------------------------------
// Escaping

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_visible_escape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

// The UTF-8 encodings of U+FFFE and U+FFFF: EF BF BE and EF BF BF. In
// well-formed UTF-8 an EF byte always starts a character, so a match is
// always one of these characters.
bool is_noncharacter_at(std::string_view text, std::size_t at) noexcept {
  // The bound comes first so that an EF near the end reads nothing past the text. Masking with
  // 0xFE drops the lowest bit, which lets both BE and BF through.
  return at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
         (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE;
}

// What a character of well-formed UTF-8 becomes in XML; nullptr when it
// stands as it is. `attribute` also turns the white space that attribute
// normalisation would change into references.
const char* xml_reference(char c, bool attribute) noexcept {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    // Needed in element text too: an XML parser turns a bare carriage return into a line feed, but
    // leaves a reference alone.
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

// Copies unchanged stretches in one go and stops only at characters that need replacing. The text
// from `run` up to `at` is still owed to `out`, so each replacement first appends that stretch and
// then moves `run` past the replaced character.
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
      // Picks the control characters that XML cannot hold. Tab and line feed are allowed and stay
      // as they are in element text; a carriage return never gets here without a reference.
      invisible = reference == nullptr && byte < 0x20 && byte != '\t' && byte != '\n';
    }
    if (reference == nullptr && !invisible) continue;
    out.append(text.substr(run, at - run));
    if (reference != nullptr) {
      out += reference;
      run = at + 1;
    } else if (byte == 0xEF) {
      // The last byte's lowest bit tells the two apart: BE gives 0 and so FFFE, BF gives 1 and so
      // FFFF.
      append_visible_escape(out, 0xFFFEU + (static_cast<unsigned char>(text[at + 2]) & 1U));
      // Steps onto the character's third byte, so that the loop goes on after it and `run` starts
      // there too.
      at += 2;
      run = at + 1;
    } else {
      append_visible_escape(out, byte);
      run = at + 1;
    }
  }
  out.append(text.substr(run));
}

// Covers only the escapes with a short form. The other control characters also give nullptr, and
// append_json_string must write those in hex itself.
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

// ---------------------------------------------------------------------------
// Values as GoogleTest writes them

std::string seconds(testing::TimeInMillis ms) {
  // The stream's default format keeps six significant digits and drops trailing zeros: 1500 ms
  // gives "1.5", 2000 ms gives "2" and 1234567 ms gives "1234.57".
  std::ostringstream text;
  text << static_cast<double>(ms) * 1e-3;
  return text.str();
}

// Holds for 0 to 99 only: 7 gives "07". The braces build a string from the two characters.
std::string two_digits(int value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is written as
// 2024-01.
std::string date_and_time(const std::tm& time) {
  return std::to_string(time.tm_year + 1900) + "-" + two_digits(time.tm_mon + 1) + "-" +
         two_digits(time.tm_mday) + "T" + two_digits(time.tm_hour) + ":" + two_digits(time.tm_min) +
         ":" + two_digits(time.tm_sec);
}

// The calendar time of `ms` after the epoch, local or in UTC.
std::optional<std::tm> calendar_time(testing::TimeInMillis ms, bool local) {
  const auto whole = static_cast<std::time_t>(ms / 1000);
  std::tm time{};
#ifdef _WIN32
  // The Windows functions take the result first and return 0 on success; the POSIX ones below take
  // it last and return null on failure. Both fill the caller's own std::tm instead of a shared
  // static one.
  const bool converted = (local ? ::localtime_s(&time, &whole) : ::gmtime_s(&time, &whole)) == 0;
#else
  const bool converted =
      (local ? ::localtime_r(&whole, &time) : ::gmtime_r(&whole, &time)) != nullptr;
#endif
  if (!converted) return std::nullopt;
  return time;
}

// Local time with milliseconds and no zone, as GoogleTest's XML has it.
std::string xml_timestamp(testing::TimeInMillis ms) {
  const std::optional<std::tm> local = calendar_time(ms, true);
  // A time that cannot be converted leaves the timestamp empty, and the report goes on.
  if (!local) return "";
  const auto millis = static_cast<int>(ms % 1000);
  // Pads to three digits: 45 ms is 0 hundreds and "45", which gives ".045".
  return date_and_time(*local) + "." + std::to_string(millis / 100) + two_digits(millis % 100);
}

// RFC 3339 in UTC, the zone that its "Z" names.
std::string json_timestamp(testing::TimeInMillis ms) {
  const std::optional<std::tm> utc = calendar_time(ms, false);
  return utc ? date_and_time(*utc) + "Z" : "";
}

// ---------------------------------------------------------------------------
// A report as it is written: piece by piece to its sink, never held whole

// The text gathered before it goes to the sink, and the piece of a long text
// escaped at a time: a report of any size takes this much memory beyond the
// texts it shows.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// The buffer between a renderer and its sink. The destructor writes nothing, so whoever uses a
// stream must call finish at the end or lose the text still gathered. It is not copyable, since a
// copy would send the same gathered text twice.
class ReportStream {
 public:
  // Room for a nearly full buffer plus one piece that needs little escaping, so that the string
  // seldom has to grow.
  explicit ReportStream(OutputSink& sink) : sink_(sink) { out_.reserve(2 * kPiece); }
  ReportStream(const ReportStream&) = delete;
  ReportStream& operator=(const ReportStream&) = delete;
  ~ReportStream() = default;

  void raw(std::string_view text) {
    // Taken as it is, so the caller vouches that it is valid markup. The whole text joins the
    // buffer before the size is checked; long texts belong in escaped, which cuts them up.
    out_ += text;
    flush_if_full();
  }
  // `text`, decoded once, escaped by `append` a piece at a time; a piece ends
  // at the start of a character.
  void escaped(std::string_view text, void (*append)(std::string&, std::string_view)) {
    // Decoding comes before cutting, because a cut through undecoded bytes could split a character
    // and change what it decodes to. `append` decodes each piece again, which works because a
    // piece holds whole characters.
    const DecodedText decoded = decode_utf8_lossy(text);
    std::string_view rest = decoded.view();
    while (!rest.empty()) {
      std::size_t size = std::min(rest.size(), kPiece);
      // Bytes of the form 10xxxxxx continue a character, so the piece grows until the next byte
      // starts a new one. Without this, the check for U+FFFE and U+FFFF could miss one that
      // straddles two pieces.
      while (size < rest.size() && (static_cast<unsigned char>(rest[size]) & 0xC0U) == 0x80U) {
        ++size;
      }
      append(out_, rest.substr(0, size));
      rest.remove_prefix(size);
      flush_if_full();
    }
  }
  // Serves both as the flush of a full buffer and as the last step of a report. Clearing the
  // buffer keeps text from being sent twice.
  void finish() {
    sink_.write(out_);
    out_.clear();
  }

 private:
  void flush_if_full() {
    if (out_.size() >= kPiece) finish();
  }

  OutputSink& sink_;
  std::string out_;
};

// ---------------------------------------------------------------------------
// XML

class XmlRenderer {
 public:
  // Keeps references to both arguments, so they must outlive the renderer. The listings pass an
  // empty FailureTexts, as they show no failures.
  XmlRenderer(const FailureTexts& texts, OutputSink& sink) : texts_(texts), out_(sink) {}

  void finish() { out_.finish(); }

  void declaration() { raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); }
  void raw(std::string_view text) { out_.raw(text); }
  // Separate from attribute so that one value can be written in several parts, as the failure
  // messages are, without first joining them into one string.
  void attribute_text(std::string_view text) { out_.escaped(text, append_xml_attribute); }
  void element_text(std::string_view text) { out_.escaped(text, append_xml_text); }
  void attribute(std::string_view name, std::string_view value) {
    raw(" ");
    raw(name);
    raw("=\"");
    attribute_text(value);
    raw("\"");
  }
  // A plain int, even a literal 0, picks this overload: a conversion between integers ranks above
  // building a string_view.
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
    // The seed is reported only for a shuffled run.
    if (GTEST_FLAG_GET(shuffle)) attribute("random_seed", unit_test.random_seed());
    attribute("name", "AllTests");
    raw(">\n");
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
      if (suite.reportable_test_count() > 0) test_suite(suite);
    }
    // The ad hoc result holds what was recorded while no test was running. It gets a suite of its
    // own, after the real ones, and only if it failed.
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

  // Leaves the start tag open after the last attribute; parts must follow at once, since it ends
  // the tag and the element.
  void test_case(const char* suite_name, const testing::TestInfo& test) {
    const testing::TestResult& result = *test.result();
    raw("    <testcase");
    attribute("name", test.name());
    if (test.value_param() != nullptr) attribute("value_param", test.value_param());
    if (test.type_param() != nullptr) attribute("type_param", test.type_param());
    attribute("file", test.file());
    attribute("line", test.line());
    attribute("status", test.should_run() ? "run" : "notrun");
    // should_run is asked first, so a test that was not selected is "suppressed" whatever its
    // empty result says.
    attribute("result",
              !test.should_run() ? "suppressed" : (result.Skipped() ? "skipped" : "completed"));
    attribute("time", seconds(result.elapsed_time()));
    attribute("timestamp", xml_timestamp(result.start_timestamp()));
    attribute("classname", suite_name);
    parts(&test, result);
  }

  // A failure outside every test, such as one of a global set-up.
  void outside_tests(const testing::TestResult& result) {
    raw("  <testsuite");
    attribute("name", "NonTestSuiteFailure");
    // The counts are fixed at one, for the single nameless testcase below, however many failures
    // parts then writes inside it.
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
    // Whether the element has content is known only at the first failure or skip. Until then the
    // start tag stays open, so a test without either ends in " />" and no empty body.
    bool opened = false;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.failed() && !part.skipped()) continue;
      if (!opened) raw(">\n");
      opened = true;
      const char* element = part.failed() ? "failure" : "skipped";
      const std::string location = gtest::report_location(part.file_name(), part.line_number());
      // `i` counts the successful parts too, as the stored texts are keyed by the index among all
      // of a test's parts. Numbering only the failures would fetch the wrong text.
      const ShownFailure summary = texts_.summary(test, i, part);
      const ShownFailure message = texts_.message(test, i, part);
      raw("      <");
      raw(element);
      raw(" message=\"");
      attribute_text(location);
      // Goes through the escaper and becomes &#xA;, since a parser would turn a bare line feed in
      // an attribute into a space.
      attribute_text("\n");
      attribute_text(summary.text);
      attribute_text(summary.appended);
      raw(part.failed() ? "\" type=\"\">" : "\">");
      element_text(location);
      element_text("\n");
      // The body is escaped text, not a CDATA section, so a "]]>" inside a failure needs no
      // special care: its '>' becomes &gt;.
      element_text(message.text);
      element_text(message.appended);
      raw("</");
      raw(element);
      raw(">\n");
    }
    raw(opened ? "    </testcase>\n" : " />\n");
  }

  const FailureTexts& texts_;
  ReportStream out_;
};

// ---------------------------------------------------------------------------
// JSON

class JsonRenderer {
 public:
  JsonRenderer(const FailureTexts& texts, OutputSink& sink) : texts_(texts), out_(sink) {}

  void finish() { out_.finish(); }

  void raw(std::string_view text) { out_.raw(text); }
  void string_text(std::string_view text) { out_.escaped(text, append_json_string); }
  void indent(std::size_t width) { raw(std::string(width, ' ')); }
  // The name is written unescaped, so it must be a plain literal.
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
  // `last` leaves out both the comma and the line end, and the caller then writes whatever closes
  // or continues the object.
  void member(std::size_t width, std::string_view name, std::string_view value, bool last = false) {
    key(width, name);
    string(value);
    if (!last) raw(",\n");
  }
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
    // Suites may be skipped, so no suite can tell whether another follows. The comma is therefore
    // written before each one but the first, and the ad hoc result below follows the same rule.
    bool comma = false;
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit_test.GetTestSuite(i);
      if (suite.reportable_test_count() == 0) continue;
      if (comma) raw(",\n");
      comma = true;
      test_suite(suite);
    }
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
    if (test.value_param() != nullptr) member(10, "value_param", test.value_param());
    if (test.type_param() != nullptr) member(10, "type_param", test.type_param());
    member(10, "file", test.file());
    member(10, "line", test.line());
    member(10, "status", test.should_run() ? "RUN" : "NOTRUN");
    member(10, "result",
           !test.should_run() ? "SUPPRESSED" : (result.Skipped() ? "SKIPPED" : "COMPLETED"));
    member(10, "timestamp", json_timestamp(result.start_timestamp()));
    member(10, "time", seconds(result.elapsed_time()) + "s");
    // Ends without a comma or line end, because only failures knows whether another member
    // follows; it must be called next.
    member(10, "classname", suite_name, true);
    failures(&test, result);
  }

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
    // Counts the failures written, which decides whether the array is opened and later closed.
    // Skips are passed over here and show only in the "result" member.
    int count = 0;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.failed()) continue;
      // Does two jobs: before the first failure it ends the "classname" member, and before later
      // ones it separates the array's objects.
      raw(",\n");
      if (++count == 1) {
        key(10, "failures");
        raw("[\n");
      }
      const ShownFailure message = texts_.message(test, i, part);
      indent(12);
      raw("{\n");
      key(14, "failure");
      raw("\"");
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

// The listed tests, one group per run of tests of the same suite.
template <class Group>
void for_each_suite(const std::vector<ListedTest>& tests, Group group) {
  // Only neighbours are grouped: suites A, A, B, A give the ranges 0 to 2, 2 to 3 and 3 to 4, with
  // A twice. `end` starts one past `begin`, so a group is never empty and the loop always
  // advances.
  for (std::size_t begin = 0; begin < tests.size();) {
    std::size_t end = begin + 1;
    while (end < tests.size() && tests[end].suite == tests[begin].suite) ++end;
    group(tests[begin].suite, begin, end);
    begin = end;
  }
}

}  // namespace

// This and the next function fix the `attribute` flag, which gives them the signature that
// ReportStream::escaped takes.
void append_xml_text(std::string& out, std::string_view text) { append_xml(out, text, false); }

void append_xml_attribute(std::string& out, std::string_view text) { append_xml(out, text, true); }

void append_json_string(std::string& out, std::string_view bytes) {
  const DecodedText decoded = decode_utf8_lossy(bytes);
  const std::string_view text = decoded.view();
  out.reserve(out.size() + text.size());
  std::size_t run = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Unsigned, because where char is signed the bytes of non-ASCII characters would be negative
    // and pass for control characters. As it is, they are copied unchanged.
    const auto byte = static_cast<unsigned char>(text[at]);
    const char* escape = json_escape(text[at]);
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
  out.append(text.substr(run));
}

void write_xml_report(OutputSink& sink, const testing::UnitTest& unit_test,
                      const FailureTexts& texts) {
  XmlRenderer writer(texts, sink);
  writer.unit_test(unit_test);
  writer.finish();
}

void write_json_report(OutputSink& sink, const testing::UnitTest& unit_test,
                       const FailureTexts& texts) {
  JsonRenderer writer(texts, sink);
  writer.unit_test(unit_test);
  writer.finish();
}

void write_xml_listing(OutputSink& sink, const std::vector<ListedTest>& tests) {
  // Declared before the renderer, which refers to it until the end.
  const FailureTexts none;
  XmlRenderer writer(none, sink);
  writer.declaration();
  writer.raw("<testsuites");
  writer.attribute("tests", static_cast<long long>(tests.size()));
  writer.attribute("name", "AllTests");
  writer.raw(">\n");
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

// Writes the separators itself: commas go before each suite and test but the first, and the "line"
// member is marked last, so the closing brace follows it directly.
void write_json_listing(OutputSink& sink, const std::vector<ListedTest>& tests) {
  const FailureTexts none;
  JsonRenderer writer(none, sink);
  writer.raw("{\n");
  writer.member(2, "tests", static_cast<long long>(tests.size()));
  writer.member(2, "name", "AllTests");
  writer.key(2, "testsuites");
  writer.raw("[\n");
  bool comma = false;
  for_each_suite(tests, [&](std::string_view suite, std::size_t begin, std::size_t end) {
    if (comma) writer.raw(",\n");
    comma = true;
    writer.raw("    {\n");
    writer.member(6, "name", suite);
    writer.member(6, "tests", static_cast<long long>(end - begin));
    writer.key(6, "testsuite");
    writer.raw("[\n");
    for (std::size_t i = begin; i < end; ++i) {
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

}  // namespace testkit

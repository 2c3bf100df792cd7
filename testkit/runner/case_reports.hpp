// The case runner's XML and JSON reports as text, made in place of
// GoogleTest's own behind the same --gtest_output option and with GoogleTest's
// element, attribute and key names, so that CI servers read them as before.
// Unlike GoogleTest's, they hold any failure text: the XML is well-formed XML
// 1.0 and the JSON is valid JSON whatever bytes a case's output held. Where
// they go and how they are written: report_destination.hpp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testkit/runner/case_failures.hpp"
#include "testkit/system/output_file.hpp"

namespace testkit {

// Texts as they appear in the reports. Both first decode the text as UTF-8,
// each ill-formed sequence becoming U+FFFD.
//
// XML: markup characters become entity references, and in attributes so do
// tab, line feed and carriage return (a carriage return in element content
// too), so that parsers hand back those very characters. The characters that
// XML 1.0 cannot carry at all, the other C0 controls and U+FFFE and U+FFFF,
// are shown visibly as a backslash, "u" and four upper-case hex digits:
// U+0001 becomes \u0001, U+FFFE becomes \uFFFE.
void append_xml_text(std::string& out, std::string_view text);
void append_xml_attribute(std::string& out, std::string_view text);
// JSON: a string literal without its quotes that decodes to the text exactly.
void append_json_string(std::string& out, std::string_view text);

// Writes the report of the iteration that just ended to `sink`, piece by
// piece: it takes a bounded amount of memory beyond the failure texts that it
// shows, whatever their size.
void write_xml_report(OutputSink& sink, const testing::UnitTest& unit_test,
                      const FailureTexts& texts);
void write_json_report(OutputSink& sink, const testing::UnitTest& unit_test,
                       const FailureTexts& texts);

// One test that --gtest_list_tests lists.
struct ListedTest {
  std::string_view suite;
  std::string_view name;
  const char* file;
  int line;
};

// Writes the report of a listing: the tests grouped by suite, in the given
// order.
void write_xml_listing(OutputSink& sink, const std::vector<ListedTest>& tests);
void write_json_listing(OutputSink& sink, const std::vector<ListedTest>& tests);

}  // namespace testkit

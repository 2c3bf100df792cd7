// Texts as the case runner's reports carry them: any bytes, in well-formed
// XML 1.0 and in valid JSON (xml_report.cpp, json_report.cpp). The formats
// themselves: report_format.hpp; where the reports go and how they are
// written: report_destination.hpp.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace testkit

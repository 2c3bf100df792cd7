// The formats of the case runner's reports, one class each, chosen once by
// the word of --gtest_output that names them. Each writes GoogleTest's
// element, attribute and key names, so that CI servers read the reports as
// GoogleTest's own; unlike GoogleTest's, they hold any failure text. A new
// format is a file of its own that derives from ReportFormat, and its entry
// in the table of report_format.cpp.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testkit/runner/case_failures.hpp"
#include "testkit/system/output_file.hpp"

namespace testkit {

// One test that --gtest_list_tests lists.
struct ListedTest {
  std::string_view suite;
  std::string_view name;
  const char* file;
  int line;
};

class ReportFormat {
 public:
  ReportFormat(const ReportFormat&) = delete;
  ReportFormat& operator=(const ReportFormat&) = delete;
  ReportFormat(ReportFormat&&) = delete;
  ReportFormat& operator=(ReportFormat&&) = delete;
  virtual ~ReportFormat() = default;

  // The word that names the format in --gtest_output, which is also its
  // files' extension: "xml".
  virtual std::string_view name() const noexcept = 0;

  // Writes the report of the iteration that just ended to `sink`, piece by
  // piece: it takes a bounded amount of memory beyond the failure texts that
  // it shows, whatever their size.
  virtual void write_run(OutputSink& sink, const testing::UnitTest& unit_test,
                         const FailureTexts& texts) const = 0;

  // Writes the report of a listing: the tests grouped by suite, in the given
  // order.
  virtual void write_listing(OutputSink& sink, const std::vector<ListedTest>& tests) const = 0;

 protected:
  ReportFormat() = default;
};

// The format that `name` names, or nullptr for none.
const ReportFormat* report_format(std::string_view name) noexcept;
// The formats' names, for a message: "xml or json".
std::string report_format_names();

}  // namespace testkit

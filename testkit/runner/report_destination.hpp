// Where the case runner's reports go and how they get there: the file that a
// --gtest_output value names, as GoogleTest reads the option, and a write
// that never leaves part of a report where a CI server looks for one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "testkit/runner/report_format.hpp"
#include "testkit/system/output_file.hpp"

namespace testkit {

struct ReportTarget {
  const ReportFormat* format;  // never nullptr
  std::filesystem::path path;
};

// Where a --gtest_output value asks for the report, as GoogleTest reads it:
// "xml" alone means test_detail.xml in `working_dir`; "xml:FILE" that file,
// relative to `working_dir`; "xml:DIR/" a file named after the program in
// DIR, numbered if one exists already ("prog.xml", "prog_1.xml", ...). The
// same for every format (report_format.hpp). nullopt for an empty value. Throws
// std::invalid_argument naming the value for any other format, and std::system_error naming the
// path where DIR cannot be examined (a link loop, a name too long, a folder
// that may not be searched).
std::optional<ReportTarget> report_target(std::string_view output,
                                          const std::filesystem::path& working_dir,
                                          std::string_view program_name);

// Writes what `produce` writes to the target's path, piece by piece, creating
// missing directories, as write_output_file() (testkit/system/output_file.hpp)
// writes: a regular file is replaced whole, never left holding part of a
// report, and a device, a FIFO, an open descriptor or a symbolic link stays
// what it is. Throws std::system_error naming the path.
void write_report(const ReportTarget& target, const std::function<void(OutputSink&)>& produce);

}  // namespace testkit

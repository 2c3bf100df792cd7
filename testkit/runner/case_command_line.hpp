// The case runner's command line: what it hands GoogleTest, what it takes
// for itself (the report option) and what it refuses before any case runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testkit/runner/report_destination.hpp"

namespace testkit {

struct CheckedCommandLine {
  std::string program;  // the name that messages and numbered report files carry
  // Why the command line is wrong, one reason a line; empty when it is right.
  std::vector<std::string> refused;
  bool help = false;  // asked for, and printed by GoogleTest
  // Where --gtest_output (or GTEST_OUTPUT, XML_OUTPUT_FILE, a flag file) asks
  // for the report; looked for only on a right command line without help.
  std::optional<ReportTarget> report;
  // Why the report's place cannot be found (DIR/ in a folder that cannot be
  // examined): the run fails before any case runs.
  std::string report_error;
};

// Hands `argv` to GoogleTest, which takes the options that it understands,
// with -h, -? and /? as --help and without --gtest_output, whose value the
// runner takes itself. Each --gtest_flagfile=FILE stands for the lines of
// FILE, one argument a line (empty lines skipped), which are judged as argv
// is; a flag file that cannot be read, or that names another, is refused. Refuses an argument that
// GoogleTest does not know, a count, seed or depth that GoogleTest does not read as a 32-bit
// integer, and an unknown report format.
CheckedCommandLine check_command_line(int argc, char** argv);

// Says on standard error, after the program's name, why the command line is
// wrong; returns kWrongCommandLine (case_runner.hpp).
int wrong_command_line(const std::string& program, const std::vector<std::string>& reasons);

}  // namespace testkit

#include "testkit/runner/case_command_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "testkit/runner/case_runner.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/text/text.hpp"

namespace testkit {
namespace {

// The name that messages and numbered report files carry.
std::string program_name(const char* argv0) {
  std::string name = std::filesystem::path(argv0 != nullptr ? argv0 : "").filename().string();
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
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

// One argument of the command line and where it was written: "" for argv,
// else the line of a flag file, for the reason that refuses it.
struct Argument {
  std::string text;
  std::string origin;
};

// The reason that refuses `argument`, saying where it stands.
std::string refusal(const std::string& reason, const Argument& argument) {
  return argument.origin.empty() ? reason : reason + " (" + argument.origin + ")";
}

// GoogleTest reads a flag file whole and takes each line that is not empty
// as one argument; a Windows file's line ends are read in text mode there.
std::vector<Argument> flag_file_lines(const std::string& name) {
  std::string contents;
  try {
    contents = read_file(path_from_text(name));
  } catch (const std::system_error& error) {
    throw std::invalid_argument("cannot read the flag file " + shown_exactly(name) + ": " +
                                error.code().message());
  }
  std::vector<Argument> lines;
  std::size_t number = 0;
  for (std::string_view line : Lines(contents)) {
    ++number;
    if (line.empty()) continue;
    lines.push_back({std::string(line), "line " + std::to_string(number) + " of the flag file " +
                                            shown_exactly(name)});
  }
  return lines;
}

// The command line with each --gtest_flagfile=FILE replaced by the lines of
// FILE, which GoogleTest itself would read only when it parses argv; a flag
// file that cannot be read refuses the command line, where GoogleTest aborts.
std::vector<Argument> expanded_arguments(int argc, char** argv, std::vector<std::string>& refused) {
  std::vector<Argument> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::optional<std::string_view> file = option_value(arg, "flagfile");
    if (!file) {
      arguments.push_back({std::string(arg), ""});
      continue;
    }
    try {
      for (Argument& line : flag_file_lines(std::string(*file))) {
        if (option_value(line.text, "flagfile")) {
          // GoogleTest reads no flag file named in a flag file.
          refused.push_back(refusal("a flag file cannot name another: " + line.text, line));
        } else {
          arguments.push_back(std::move(line));
        }
      }
    } catch (const std::invalid_argument& error) {
      refused.emplace_back(error.what());
    }
  }
  return arguments;
}

// The command line as the runner hands it to GoogleTest: help aliases as
// --help; without --gtest_output, whose value the runner takes itself, since
// GoogleTest warns about a format it does not know and carries on; and
// without a number option whose value is no number, which the runner refuses.
struct CommandLine {
  std::vector<std::string> for_gtest;
  std::vector<std::string> origins;  // of each of for_gtest, argv[0] first
  std::string output;
  std::vector<std::string> refused;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  line.for_gtest.emplace_back(argc > 0 ? argv[0] : "");
  line.origins.emplace_back();
  line.output = GTEST_FLAG_GET(output);  // from GTEST_OUTPUT or XML_OUTPUT_FILE
  for (const Argument& argument : expanded_arguments(argc, argv, line.refused)) {
    const std::string_view arg = argument.text;
    if (is_help_alias(arg)) {
      line.for_gtest.emplace_back("--help");
      line.origins.push_back(argument.origin);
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
      line.refused.push_back(refusal("--gtest_" + std::string(name) +
                                         " takes a 32-bit integer, not \"" + std::string(*value) +
                                         "\"",
                                     argument));
      number_option = true;
    }
    if (!number_option) {
      line.for_gtest.emplace_back(arg);
      line.origins.push_back(argument.origin);
    }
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
  // GoogleTest keeps the arguments that it leaves in their order, and takes
  // an argument or leaves it by its text alone.
  std::vector<std::string> remaining;
  std::vector<std::string> origins;
  std::size_t next = 0;
  for (int i = 0; i < count; ++i) {
    while (next < line.for_gtest.size() && line.for_gtest[next] != args[i]) ++next;
    remaining.emplace_back(args[i]);
    origins.push_back(next < line.origins.size() ? line.origins[next] : "");
    ++next;
  }
  line.for_gtest = std::move(remaining);
  line.origins = std::move(origins);
}

struct Arguments {
  bool help = false;
  std::vector<std::string> unknown;
};

// InitGoogleTest takes the options that it understands out of argv. It leaves
// --help, and acts on it, and everything else that it did not understand, a
// misspelt option of its own included (for which it prints its help, as if
// asked).
Arguments remaining_arguments(const CommandLine& line) {
  Arguments arguments;
  for (std::size_t i = 1; i < line.for_gtest.size(); ++i) {
    if (line.for_gtest[i] == "--help") {
      arguments.help = true;
    } else {
      arguments.unknown.push_back(
          refusal("unknown argument: " + line.for_gtest[i], {line.for_gtest[i], line.origins[i]}));
    }
  }
  return arguments;
}

}  // namespace

CheckedCommandLine check_command_line(int argc, char** argv) {
  CommandLine line = read_command_line(argc, argv);
  init_gtest(line);
  CheckedCommandLine checked;
  checked.program = program_name(argc > 0 ? argv[0] : nullptr);
  const Arguments arguments = remaining_arguments(line);
  checked.help = arguments.help;
  checked.refused = std::move(line.refused);
  checked.refused.insert(checked.refused.end(), arguments.unknown.begin(), arguments.unknown.end());
  if (!arguments.unknown.empty()) checked.refused.emplace_back("--help lists the options");
  // The report's format is judged only where the cases may run or be listed.
  if (!checked.refused.empty() || checked.help) return checked;
  try {
    checked.report = report_target(
        line.output, testing::UnitTest::GetInstance()->original_working_dir(), checked.program);
  } catch (const std::invalid_argument& error) {
    checked.refused.emplace_back(error.what());
  } catch (const std::system_error& error) {
    checked.report_error = error.what();
  }
  return checked;
}

int wrong_command_line(const std::string& program, const std::vector<std::string>& reasons) {
  for (const std::string& reason : reasons) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), reason.c_str());
  }
  return kWrongCommandLine;
}

}  // namespace testkit

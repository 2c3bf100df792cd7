// What a GoogleTest console shows of one test, as GoogleTest and the case
// runner print it alike: the "[ RUN      ]" line, what the test printed
// (its failures among it), and the line with its result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace test_support {

struct ConsoleBlock {
  std::string_view whole;   // from the run line to the end of the result line
  std::string_view result;  // "OK" or "FAILED"
  std::string_view output;  // between the two lines, with its last line end
};

// The block of the first run of `test` ("suite.name"); nullopt when the test
// never started or never ended.
inline std::optional<ConsoleBlock> console_block(std::string_view console, std::string_view test) {
  const std::string run_line = "[ RUN      ] " + std::string(test) + "\n";
  const std::size_t begin = console.find(run_line);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t output = begin + run_line.size();
  std::size_t end = std::string_view::npos;
  std::string_view result;
  for (const auto& [tag, name] : {std::pair{"[       OK ] ", "OK"}, {"[  FAILED  ] ", "FAILED"}}) {
    const std::size_t at = console.find(tag + std::string(test) + " (", output);
    if (at < end) {
      end = at;
      result = name;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t line_end = console.find('\n', end);
  const std::size_t block_end = line_end == std::string_view::npos ? console.size() : line_end + 1;
  return ConsoleBlock{console.substr(begin, block_end - begin), result,
                      console.substr(output, end - output)};
}

}  // namespace test_support

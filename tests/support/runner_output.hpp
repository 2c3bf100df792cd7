// What the project's tests need to judge a runner's output: its reports read
// through xmllint, a real parser, so that a report is judged by what a CI
// server's parser makes of it; and its console without the elapsed times.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "testkit/process/command.hpp"
#include "testkit/system/path_text.hpp"
#include "tests/support/build_paths.hpp"

namespace runner_output {

// A cross build has no parser that its programs could run (kXmllint is
// empty): the tests that need one skip.
inline bool has_xml_parser() { return std::string_view(test_support::build_paths::kXmllint) != ""; }

inline testkit::CapturedRun xmllint(std::initializer_list<std::string> args) {
  testkit::Command command(test_support::build_paths::kXmllint);
  for (const std::string& arg : args) command.arg(arg);
  return command.run();
}

// Success when the file is well-formed XML 1.0; otherwise the parser's words.
inline testing::AssertionResult well_formed(const std::filesystem::path& file) {
  const testkit::CapturedRun run = xmllint({"--noout", testkit::path_text(file)});
  if (run.status.success() && run.err.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << file << " is not well-formed XML: " << run.err.view();
}

// The string value of an XPath expression, as the parser decodes it: entity
// and character references resolved, nothing else changed.
inline std::string string_value(const std::filesystem::path& file, std::string_view expression) {
  const testkit::CapturedRun run =
      xmllint({"--xpath", "string(" + std::string(expression) + ")", testkit::path_text(file)});
  EXPECT_TRUE(run.status.success()) << expression << ": " << run.err.view();
  std::string value = run.out.str();
  if (!value.empty() && value.back() == '\n') value.pop_back();  // xmllint ends it with one
  return value;
}

// The canonical form of the document, which no longer tells apart the ways
// of writing the same content (CDATA or references, attribute quoting).
inline std::string canonical(const std::filesystem::path& file) {
  const testkit::CapturedRun run = xmllint({"--c14n", testkit::path_text(file)});
  EXPECT_TRUE(run.status.success()) << run.err.view();
  return run.out.str();
}

// Elapsed times differ from run to run: "(12 ms" becomes "(N ms".
inline std::string without_times(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t open = text.find('(', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    std::size_t digits = open + 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    out.append(text.substr(at, open + 1 - at));
    if (digits > open + 1 && text.substr(digits).starts_with(" ms")) {
      out += 'N';
    } else {
      out.append(text.substr(open + 1, digits - open - 1));
    }
    at = digits;
  }
  return out;
}

}  // namespace runner_output

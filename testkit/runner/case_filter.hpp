// GoogleTest's rule for which tests a run selects by name, so that the runner
// can tell a filter that selects nothing before it runs anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// "*" matches any run of characters, "?" any one character, everything else
// itself.
bool glob_matches(std::string_view pattern, std::string_view name) noexcept;

// A --gtest_filter value: positive patterns separated by ':', optionally
// followed by '-' and negative patterns. A name is selected when it matches a
// positive pattern and no negative one. Without a '-', an empty filter selects
// nothing; with one, an empty positive part means "*". Everything after the
// first '-' is the negative part, further '-' included.
class TestFilter {
 public:
  explicit TestFilter(std::string_view filter);

  bool selects(std::string_view full_name) const noexcept;

 private:
  std::vector<std::string> positive_;
  std::vector<std::string> negative_;
};

// GoogleTest skips a test whose suite or own name starts with "DISABLED_", or
// has a "/DISABLED_" part, unless asked to run disabled tests too.
bool is_disabled(std::string_view suite_name, std::string_view test_name) noexcept;

}  // namespace testkit

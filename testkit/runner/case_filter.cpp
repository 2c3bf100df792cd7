/*
 * Splits a filter into two lists of patterns once, then answers each name by trying the patterns
 * in turn. The matcher is a loop with a few indexes, so a check neither allocates nor recurses.
 */
#include "testkit/runner/case_filter.hpp"

#include <algorithm>

namespace testkit {
namespace {

// Yields at least one pattern: "a:b" gives "a" and "b", while "" gives one empty pattern, which
// matches only an empty name.
std::vector<std::string> split_patterns(std::string_view list) {
  std::vector<std::string> patterns;
  for (;;) {
    const std::size_t colon = list.find(':');
    patterns.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return patterns;
    list.remove_prefix(colon + 1);
  }
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view name) noexcept {
  return std::any_of(patterns.begin(), patterns.end(),
                     [name](const std::string& pattern) { return glob_matches(pattern, name); });
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view name) noexcept {
  // Backtracking to the last '*' is enough: an earlier '*' can never need to
  // take more characters than the later one already gives up.
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more character and retries from there. For "*ab" on "aab", 'b'
      // fails against the second 'a', so star_name becomes 1 and "ab" then matches.
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

TestFilter::TestFilter(std::string_view filter) {
  const std::size_t dash = filter.find('-');
  if (dash == std::string_view::npos) {
    positive_ = split_patterns(filter);
    return;
  }
  const std::string_view positive = filter.substr(0, dash);
  // "-A" therefore selects every name but "A".
  positive_ = split_patterns(positive.empty() ? std::string_view("*") : positive);
  negative_ = split_patterns(filter.substr(dash + 1));
}

bool TestFilter::selects(std::string_view full_name) const noexcept {
  return any_matches(positive_, full_name) && !any_matches(negative_, full_name);
}

bool is_disabled(std::string_view suite_name, std::string_view test_name) noexcept {
  auto disabled = [](std::string_view name) {
    return glob_matches("DISABLED_*", name) || glob_matches("*/DISABLED_*", name);
  };
  return disabled(suite_name) || disabled(test_name);
}

}  // namespace testkit

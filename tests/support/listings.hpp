// Lists as the tests and their stand-in programs write and read them: the
// names in a directory, and NUL-terminated items, in which any byte of an
// item survives.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "testkit/system/path_text.hpp"

namespace test_support {

// The names in `directory`, sorted; as many as could be read.
inline std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(testkit::path_text(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string nul_list(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    joined += item;
    joined.push_back('\0');
  }
  return joined;
}

// The items of a NUL-terminated list; a last item without its NUL too.
inline std::vector<std::string> split_nul(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const std::size_t end = list.find('\0');
    items.emplace_back(list.substr(0, end));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return items;
}

}  // namespace test_support

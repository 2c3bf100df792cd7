// The design's list of the places that adding a case touches: each item
// names a file and a name in it ("- `file` `name`: what changes there"), and
// the name must be in the file, so that the list cannot drift from the code.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testkit/system/files.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::build_paths::kSourceDir;

// The text of the section of `document` under the heading `heading`, up to
// the next heading of its level; empty when there is no such section.
std::string section_of(const std::string& document, const std::string& heading) {
  const std::size_t start = document.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  const std::size_t end = document.find("\n## ", start + 1);
  return document.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Each item's file and name.
std::vector<std::pair<std::string, std::string>> places_in(const std::string& section) {
  static const std::regex item(R"(\n- `([^`]+)` `([^`]+)`:)");
  std::vector<std::pair<std::string, std::string>> places;
  for (std::sregex_iterator it(section.begin(), section.end(), item), end; it != end; ++it) {
    places.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  return places;
}

TEST(AddingACase, ListsPlacesAsAFileAndANameInIt) {
  const auto places = places_in(
      "\n- `a/b.cpp` `kRows`: the rows\n  wrapped\n- `README.md` `| Case |`: the table\n"
      "- a line that names `no/place.cpp`\n");
  EXPECT_EQ(places, (std::vector<std::pair<std::string, std::string>>{{"a/b.cpp", "kRows"},
                                                                      {"README.md", "| Case |"}}));
}

TEST(AddingACase, EveryPlaceTheDesignNamesHoldsItsName) {
  const std::string section = section_of(
      testkit::read_file(fs::path(kSourceDir) / "docs" / "design.md"), "## Adding a case");
  ASSERT_NE(section, "") << "docs/design.md has no section \"## Adding a case\"";
  const auto places = places_in(section);
  EXPECT_FALSE(places.empty()) << "the section lists no place as \"- `file` `name`: ...\"";
  for (const auto& [file, name] : places) {
    const fs::path path = fs::path(kSourceDir) / file;
    if (!fs::exists(path)) {
      ADD_FAILURE() << "docs/design.md names " << file << ", which is not in the repository";
      continue;
    }
    EXPECT_NE(testkit::read_file(path).find(name), std::string::npos)
        << "docs/design.md sends the reader to " << name << " in " << file
        << ", which is not there";
  }
}

}  // namespace

// The README and the documents in docs/ send the reader to files of the
// repository; each file they name must be there, so that the map cannot
// drift from the tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testkit/system/files.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::build_paths::kSourceDir;

// What a document names as a path of the repository: a code span or a link
// target made of path characters with a slash or a source file's extension,
// with any ":<line>" after it dropped. A folder's name has no dot but a
// leading one, which tells a path from a test's name (`Suite.Test/row`). Build products
// (build/...), absolute paths, patterns and placeholders are not the repository's.
std::set<std::string> named_paths(const std::string& document) {
  static const std::regex mention(R"(`([^`\s]+)`|\]\(([^)\s]+)\))");
  static const std::regex path(
      R"(((?:\.\./)+[A-Za-z0-9_./-]+|(?:\.?[A-Za-z0-9_-]+/)+[A-Za-z0-9_.-]*|[A-Za-z0-9_-][A-Za-z0-9_.-]*\.(?:cpp|hpp|c|sh|md|json|txt|cmake))(?::[0-9]+)?)");
  std::set<std::string> paths;
  for (std::sregex_iterator it(document.begin(), document.end(), mention), end; it != end; ++it) {
    const std::string text = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    std::smatch parts;
    if (!std::regex_match(text, parts, path)) continue;
    const std::string named = parts[1].str();
    if (named.starts_with("build/") || named.starts_with("http")) continue;
    paths.insert(named);
  }
  return paths;
}

// Where a named path may lie: beside the document (a link), from the root,
// from testkit/ (the walk of a case names the libraries' files so), or, for
// a bare name of a file or a folder, anywhere.
bool exists_in_tree(const std::string& named, const fs::path& document) {
  const fs::path root(kSourceDir);
  for (const fs::path& base : {document.parent_path(), root, root / "testkit"}) {
    if (fs::exists(base / named)) return true;
  }
  const std::string bare = named.ends_with('/') ? named.substr(0, named.size() - 1) : named;
  if (bare.find('/') != std::string::npos) return false;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string first = fs::relative(entry.path(), root).begin()->string();
    if (first == "build" || first == ".git") continue;
    if (entry.path().filename() == bare) return true;
  }
  return false;
}

std::vector<fs::path> documents() {
  std::vector<fs::path> found = {fs::path(kSourceDir) / "README.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(kSourceDir) / "docs")) {
    if (entry.path().extension() == ".md") found.push_back(entry.path());
  }
  return found;
}

TEST(DocumentedPaths, NamesAPathOnlyWhenItIsRecognised) {
  const std::set<std::string> found = named_paths(
      "see `testkit/process/command.hpp`, `tests/auto_pick_integration.cpp:263`, "
      "[the list](docs/test-machine.md), `strays_portable.cpp`, `build/default/x`, "
      "`/usr/bin/unshare`, `*_linux.cpp`, `<prefix>/bin/zarn`, `xml:DIR/`, `--preset x`, `zarn`, "
      "`Table/Suite.Test/row`, `.ci/run`, [up](../README.md)");
  EXPECT_THAT(found, testing::ElementsAre("../README.md", ".ci/run", "docs/test-machine.md",
                                          "strays_portable.cpp", "testkit/process/command.hpp",
                                          "tests/auto_pick_integration.cpp"));
}

TEST(DocumentedPaths, EveryPathTheDocumentsNameExists) {
  for (const fs::path& document : documents()) {
    const std::set<std::string> paths = named_paths(testkit::read_file(document));
    for (const std::string& named : paths) {
      EXPECT_TRUE(exists_in_tree(named, document))
          << fs::relative(document, kSourceDir).native() << " names " << named
          << ", which is not in the repository";
    }
  }
}

}  // namespace

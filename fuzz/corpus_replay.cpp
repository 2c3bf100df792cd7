// Replays a fuzz target's corpus without libFuzzer, so that every build's
// tests hold the decoder it uses to the target's properties: each file of the
// directories (or each file) named on the command line goes once to
// LLVMFuzzerTestOneInput, as libFuzzer's -runs=0 sends it. A property that
// fails aborts the program. A corpus that cannot be read, or that holds no
// file, fails too: a replay of nothing would pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files named, and the files of the directories named, in order.
std::vector<fs::path> inputs(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path named(argv[i]);
    if (!fs::is_directory(named)) {
      files.push_back(named);
      continue;
    }
    std::vector<fs::path> listed;
    for (const fs::directory_entry& entry : fs::directory_iterator(named)) {
      listed.push_back(entry.path());
    }
    std::sort(listed.begin(), listed.end());
    files.insert(files.end(), listed.begin(), listed.end());
  }
  return files;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<fs::path> files = inputs(argc, argv);
    if (files.empty()) throw std::runtime_error("no input to replay");
    for (const fs::path& file : files) {
      const std::string bytes = contents(file);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corpus_replay: %s\n", error.what());
    return 1;
  }
}

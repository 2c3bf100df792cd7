// Throughput of the text facility on captured-output-sized inputs. The inputs
// are generated from fixed seeds so that runs compare with each other.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/text/text.hpp"

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

enum class Kind { kAscii, kMixed, kSprinkled };

void append_utf8(std::string& out, char32_t cp) {
  static constexpr unsigned char kLeadBits[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  const int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  out += static_cast<char>(kLeadBits[length] | (cp >> (6 * (length - 1))));
  for (int k = length - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
}

// Printable ASCII in lines of varying length; in the mixed kinds 30 % of the
// characters take 2, 3 or 4 bytes in equal shares, and the sprinkled kind then
// overwrites 0.1 % of the bytes with 0xFF, which is never well-formed.
std::string generate(Kind kind, std::size_t size) {
  std::mt19937_64 rng(0x7e57'da7a + static_cast<unsigned>(kind));
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  std::uniform_int_distribution<char32_t> two(0x80, 0x7FF);
  std::uniform_int_distribution<char32_t> three(0x800, 0xD7FF);
  std::uniform_int_distribution<char32_t> four(0x10000, 0x10FFFF);
  std::string out;
  out.reserve(size + 4);
  while (out.size() + 4 <= size) {
    const int roll = kind == Kind::kAscii ? 0 : percent(rng);
    if (roll < 70) {
      out += percent(rng) < 2 ? '\n' : static_cast<char>(printable(rng));
    } else if (roll < 80) {
      append_utf8(out, two(rng));
    } else if (roll < 90) {
      append_utf8(out, three(rng));
    } else {
      append_utf8(out, four(rng));
    }
  }
  out.append(size - out.size(), '.');
  if (kind == Kind::kSprinkled) {
    std::uniform_int_distribution<std::size_t> position(0, size - 1);
    for (std::size_t k = 0; k < size / 1000; ++k) out[position(rng)] = '\xFF';
  }
  return out;
}

// Generating hundreds of MiB takes longer than decoding them, so each input is
// made once per process and shared by the benchmarks that read it.
const std::string& input(Kind kind, std::int64_t size) {
  static std::map<std::pair<Kind, std::int64_t>, std::string> cache;
  auto [it, inserted] = cache.try_emplace({kind, size});
  if (inserted) it->second = generate(kind, static_cast<std::size_t>(size));
  return it->second;
}

void decode(benchmark::State& state, Kind kind) {
  const std::string& text = input(kind, state.range(0));
  if (testkit::is_valid_utf8(text) != (kind != Kind::kSprinkled)) {
    state.SkipWithError("the generated input is not of its kind");
    return;
  }
  for (auto _ : state) {
    testkit::DecodedText decoded = testkit::decode_utf8_lossy(text);
    benchmark::DoNotOptimize(decoded.view().data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecodeAscii(benchmark::State& state) { decode(state, Kind::kAscii); }
void BM_DecodeMixed(benchmark::State& state) { decode(state, Kind::kMixed); }
void BM_DecodeSprinkledInvalid(benchmark::State& state) { decode(state, Kind::kSprinkled); }

void BM_Lines(benchmark::State& state) {
  const std::string& text = input(Kind::kMixed, state.range(0));
  for (auto _ : state) {
    std::size_t count = 0;
    for (std::string_view line : testkit::Lines(text)) {
      benchmark::DoNotOptimize(line.data());
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A needle that never occurs makes every call scan the whole text.
void BM_ContainsAbsent(benchmark::State& state) {
  constexpr std::string_view kNeedle = "error: cannot open \xE2\x80\x9Cmissing\xE2\x80\x9D";
  const std::string& text = input(Kind::kMixed, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(testkit::contains(text, kNeedle));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define TEXT_BENCHMARK(name) \
  BENCHMARK(name)->Arg(kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond)

TEXT_BENCHMARK(BM_DecodeAscii);
TEXT_BENCHMARK(BM_DecodeMixed);
TEXT_BENCHMARK(BM_DecodeSprinkledInvalid);
TEXT_BENCHMARK(BM_Lines);
TEXT_BENCHMARK(BM_ContainsAbsent);

}  // namespace

BENCHMARK_MAIN();

// Capturing a child that writes N bytes to each of its output streams at once,
// through the project's run.
#include <benchmark/benchmark.h>

#include <string>

#include "testkit/process/command.hpp"

namespace {

void BM_Capture(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    testkit::Command command(BLAST_PATH);
    command.arg(std::to_string(bytes));
    const testkit::CapturedRun run = command.run();
    if (run.out.size() != bytes || run.err.size() != bytes || !run.status.success()) {
      state.SkipWithError("short capture");
      break;
    }
    benchmark::DoNotOptimize(run.out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 *
                          static_cast<std::int64_t>(bytes));
  state.SetLabel("MiB per stream: " + std::to_string(state.range(0)));
}
BENCHMARK(BM_Capture)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

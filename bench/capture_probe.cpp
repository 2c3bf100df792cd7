// Runs a command through the project's capture and reports what it got; used
// by the whole-process comparison against the pipe floor.
#include <cstdio>

#include "testkit/process/command.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: capture_probe PROGRAM [ARG...]\n");
    return 2;
  }
  testkit::Command command(argv[1]);
  for (int i = 2; i < argc; ++i) command.arg(argv[i]);
  const testkit::CapturedRun run = command.run();
  std::printf("status=%s out=%zu err=%zu\n", testkit::to_string(run.status).c_str(), run.out.size(),
              run.err.size());
  return run.status.success() ? 0 : 1;
}

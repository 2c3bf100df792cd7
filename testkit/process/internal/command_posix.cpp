// Command's POSIX half. The run spawns the child as the leader of a session
// and process group of its own and pumps it (pump_posix.hpp) until it has
// exited and its outputs are at their end; then it kills whatever is left of
// the group before reaping the leader, and sweeps whatever left the group
// (strays_posix.hpp). An interrupt of this process ends the run early the
// same way: nothing the child started outlives the run (interrupt.hpp).
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testkit/process/command.hpp"
#include "testkit/process/internal/capture.hpp"
#include "testkit/process/internal/child_exit_posix.hpp"
#include "testkit/process/internal/child_group_posix.hpp"
#include "testkit/process/internal/command_platform.hpp"
#include "testkit/process/internal/pipe_posix.hpp"
#include "testkit/process/internal/pump_posix.hpp"
#include "testkit/process/internal/spawn_posix.hpp"
#include "testkit/process/internal/strays_posix.hpp"
#include "testkit/process/interrupt.hpp"

namespace testkit {

// POSIX compares and passes variables' names and values as bytes.
Command::NativeString detail::env_text(std::string_view text, const char* /*what*/) {
  return std::string(text);
}

CapturedRun detail::run(const Command& command) {
  return run_watching(command, ExitWatch::descriptor);
}

CapturedRun detail::run_watching(const Command& command, ExitWatch watch) {
  const InterruptGuard interrupts;
  if (InterruptGuard::pending() != 0) interrupts.stop();
  const ChildSignalDefault waitable_children;
  // Declared before the child, so that it sweeps after the child is reaped,
  // on every way out.
  StrayReaper strays;

  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  enlarge_pipe(out.read);
  enlarge_pipe(err.read);

  ChildGroup child(
      spawn_group_leader(command, ChildStdio{in.read.get(), out.write.get(), err.write.get()}));
  strays.watch(child.leader());
  std::optional<ExitNotice> exit_notice;
  if (watch == ExitWatch::descriptor) exit_notice.emplace(child.leader());
  in.read.close();
  out.write.close();
  err.write.close();

  ChildStreams streams{std::move(in.write), std::move(out.read), std::move(err.read)};
  set_nonblocking(streams.in);
  set_nonblocking(streams.out);
  set_nonblocking(streams.err);

  CapturedRun result;
  const std::string_view input =
      command.input_bytes() ? std::string_view(*command.input_bytes()) : "";
  const int exit_fd = exit_notice ? exit_notice->fd() : -1;
  const PumpEnd end = pump(streams, input, exit_fd, child, result);
  if (end == PumpEnd::interrupted) {
    child.kill_all();
    interrupts.stop();
  }
  result.status = child.finish();
  if (end == PumpEnd::held_open) {
    throw OutputHeldOpen(held_open_message(streams.out.is_open(), streams.err.is_open()),
                         std::move(result));
  }
  return result;
}

}  // namespace testkit

// The session-start hook: reads the host's event from standard input and
// answers with at most one hook envelope line on standard output.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace zarn {

// The process variables the hook depends on. They are read once at the entry
// point and handed in, so that the hook's decisions are a function of their
// arguments alone.
struct Environment {
  std::optional<std::filesystem::path> lumo_home;  // LUMO_HOME, as the system holds it
  std::optional<std::string> handoff_child;        // ZARN_HANDOFF_CHILD

  static Environment from_process();
};

// Runs `zarn plugin-session-start`: reads one JSON object from `in` and writes
// the envelope line, if the situation calls for one, to `out`. Throws
// std::runtime_error with a one-line description when the event is unusable,
// before anything is written, or when the answer cannot be written.
void run_session_start(std::istream& in, std::ostream& out, const Environment& env);

}  // namespace zarn

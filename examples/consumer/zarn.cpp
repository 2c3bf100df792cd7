// A trivial zarn: enough of `zarn plugin-session-start` for the suite.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

// Matches raw text, not parsed JSON: an event written `"source": "startup"`, with a space, counts
// as silent. The variable silences only when it is exactly 1.
bool silent(std::string_view event) {
  const char* handoff = std::getenv("ZARN_HANDOFF_CHILD");
  return (handoff != nullptr && std::string_view(handoff) == "1") ||
         event.find(R"("agent_type":"velmor")") != std::string_view::npos ||
         event.find(R"("source":"startup")") == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "plugin-session-start") {
    std::cerr << "usage: zarn plugin-session-start\n";
    return 2;
  }
  // Reads to end of file, so the caller must close its end of the pipe before any answer comes.
  const std::string event{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  // Silence is still success: status 0 and nothing printed.
  if (silent(event)) return 0;
  std::cout << R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
               R"("additionalContext":"<lumo-live-auto-pick>consumer</lumo-live-auto-pick>"}})"
            << '\n';
  return 0;
}

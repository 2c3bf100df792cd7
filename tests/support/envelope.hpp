// The answer of a hook that passes the start-up case, for the tools that the
// project's tests script.
#pragma once

#include <string_view>

namespace test_support {

// One line of JSON, without its line end: the envelope names the SessionStart
// event and carries the auto-pick tag.
inline constexpr std::string_view kEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")"
    R"(<lumo-live-auto-pick>pick the next ready task</lumo-live-auto-pick>"}})";

}  // namespace test_support

// What the acceptance suite sends to the hook and looks for in its answer,
// and the names of its cases: written here once, for the suite and for the
// project's tests of it.
#pragma once

#include <string>
#include <string_view>

#include "testkit/text/concat.hpp"

namespace auto_pick {

inline constexpr std::string_view SUITE_NAME = "auto_pick_integration";

// The case names, in the order of the case list (by name).
inline constexpr std::string_view CLEAR_CASE = "coexists_with_skyloom_reorientation_on_clear";
inline constexpr std::string_view STARTUP_CASE = "emits_auto_pick_on_clean_startup";
inline constexpr std::string_view HANDOFF_CASE = "rejects_silently_when_handoff_child";
inline constexpr std::string_view WRAPPER_CASE = "rejects_velmor_wrapper_agent_type";
inline constexpr std::string_view CASE_NAMES[] = {CLEAR_CASE, STARTUP_CASE, HANDOFF_CASE,
                                                  WRAPPER_CASE};

inline constexpr std::string_view NIL_SESSION_ID = "00000000-0000-4000-8000-000000000000";

// The id of the live zarn whose record the clear case plants: the name of the
// record's folder under zarnery/ and its "zarn_id".
inline constexpr std::string_view CLEAR_RECORD_ID = "phase33-test-clear";

// A clean start-up, as the host announces it.
inline constexpr std::string_view STARTUP_PAYLOAD =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";

// A start-up of the wrapper agent type "velmor".
inline constexpr std::string_view WRAPPER_PAYLOAD =
    R"({"source":"startup","agent_type":"velmor","session_id":"00000000-0000-4000-8000-000000000000"})";

// A session started because the user cleared the conversation; the id goes
// in unescaped.
inline std::string clear_payload(std::string_view session_id) {
  return testkit::concat({R"({"source":"clear","session_id":")", session_id, R"("})"});
}

// The variables that the hook never gets from the suite's own environment:
// each one, when set, steers the hook off its ordinary path. A case that
// needs one sets it again.
inline constexpr std::string_view SCRUBBED_VARIABLES[] = {
    "ZARN_HANDOFF_CHILD", "LUMO_TRAMPOLINE_GUARD", "ZARN_ECHO_COMMUNE", "ZARN_SKIP_RESUME",
    "CLAUDE_CODE_TEAM_NAME"};

// The answer: a line of the envelope holds both markers; the first such line
// must name the event and carry the tag.
inline constexpr std::string_view ENVELOPE_MARKER = "hookSpecificOutput";
inline constexpr std::string_view AUTO_PICK_MARKER = "lumo-live-auto-pick";
inline constexpr std::string_view SESSION_START_EVENT = R"("hookEventName":"SessionStart")";
inline constexpr std::string_view AUTO_PICK_TAG = "<lumo-live-auto-pick>";
// What no silent case may say on standard error.
inline constexpr std::string_view AUTO_PICK_WORD = "auto-pick";

}  // namespace auto_pick

#include "zarn/session_start.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAutoPickAnnouncement =
    "<lumo-live-auto-pick>zarn will auto-pick a live instance for this session when one is "
    "listening.</lumo-live-auto-pick>";

struct SessionStartEvent {
  std::string source;
  std::string session_id;
  std::optional<std::string> agent_type;
};

std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A path variable, without a conversion on the way: on Windows the narrow
// environment is in the ANSI code page, which cannot hold every path, so the
// value comes from the system's own UTF-16 block. `name` is ASCII.
std::optional<fs::path> read_path_variable(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return fs::path(value);
#else
  std::optional<std::string> value = read_variable(name);
  if (!value) return std::nullopt;
  return fs::path(*std::move(value));
#endif
}

nlohmann::json parse_json_object(std::istream& in) {
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  nlohmann::json event;
  try {
    event = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the offending input; the position alone
    // keeps the diagnostic to one line of our own words.
    throw std::runtime_error("standard input is not valid JSON (error at byte " +
                             std::to_string(e.byte) + ")");
  }
  if (!event.is_object()) {
    throw std::runtime_error(std::string("standard input must be a JSON object, got ") +
                             event.type_name());
  }
  return event;
}

const nlohmann::json* string_member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end()) return nullptr;
  if (!it->is_string()) {
    throw std::runtime_error(std::string("member \"") + key + "\" must be a string, got " +
                             it->type_name());
  }
  return &*it;
}

std::string required_string(const nlohmann::json& event, const char* key) {
  const nlohmann::json* member = string_member(event, key);
  if (member == nullptr) throw std::runtime_error(std::string("missing member \"") + key + "\"");
  return member->get<std::string>();
}

SessionStartEvent read_event(std::istream& in) {
  const nlohmann::json event = parse_json_object(in);
  SessionStartEvent parsed{required_string(event, "source"), required_string(event, "session_id"),
                           std::nullopt};
  if (const nlohmann::json* agent_type = string_member(event, "agent_type")) {
    parsed.agent_type = agent_type->get<std::string>();
  }
  return parsed;
}

// The wrapper agent and hand-off children act on behalf of a session that has
// already been greeted; a second announcement there would only repeat it.
bool runs_for_another_session(const SessionStartEvent& event, const Environment& env) {
  return event.agent_type == "velmor" || env.handoff_child == "1";
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool is_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string();
}

// A record is taken only when it is complete and describes this very session;
// anything half-written or foreign is passed over, since a clear must never fail
// because of some other instance's leftovers.
std::optional<std::string> live_record_id(const fs::path& dir, std::string_view session_id) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "ready", ec)) return std::nullopt;
  const std::optional<std::string> text = read_whole_file(dir / "info.json");
  if (!text) return std::nullopt;
  const nlohmann::json record = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object() || !is_text(record, "zarn_id") || !is_text(record, "state") ||
      !is_text(record, "session_id")) {
    return std::nullopt;
  }
  if (record.at("state") != "live" ||
      record.at("session_id").get_ref<const std::string&>() != session_id) {
    return std::nullopt;
  }
  std::string id = record.at("zarn_id").get<std::string>();
  // The id is quoted into the host's context; angle brackets would let a record
  // forge or close tags there.
  if (id.find_first_of("<>") != std::string::npos) return std::nullopt;
  return id;
}

// A home without a zarnery, or one that cannot be listed, holds no records as
// far as the hook is concerned; the session starts either way.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Directory order is whatever the file system yields; sorting keeps the
  // choice among several matching records the same from run to run.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Without LUMO_HOME there is no record to find: guessing a default home would
// let a run under test pick up the records of whoever owns the machine.
std::optional<std::string> find_live_record(const Environment& env, std::string_view session_id) {
  if (!env.lumo_home || env.lumo_home->empty()) return std::nullopt;
  for (const fs::path& dir : sorted_entries(*env.lumo_home / "zarnery")) {
    if (std::optional<std::string> id = live_record_id(dir, session_id)) return id;
  }
  return std::nullopt;
}

std::string reorientation_block(std::string_view zarn_id) {
  return "<skyloom-reorientation>The conversation was cleared; live zarn instance " +
         std::string(zarn_id) + " is still attached to this session.</skyloom-reorientation>";
}

std::optional<std::string> context_for(const SessionStartEvent& event, const Environment& env) {
  if (runs_for_another_session(event, env)) return std::nullopt;
  if (event.source == "startup") return std::string(kAutoPickAnnouncement);
  if (event.source == "clear") {
    if (std::optional<std::string> id = find_live_record(env, event.session_id)) {
      return reorientation_block(*id);
    }
  }
  return std::nullopt;
}

// The host reads the envelope line by line, so it goes out compact on a single
// line; ordered_json keeps the event name ahead of the context as the host
// documents it.
std::string envelope_line(std::string_view additional_context) {
  nlohmann::ordered_json output;
  output["hookEventName"] = "SessionStart";
  output["additionalContext"] = additional_context;
  nlohmann::ordered_json envelope;
  envelope["hookSpecificOutput"] = std::move(output);
  return envelope.dump() + '\n';
}

}  // namespace

Environment Environment::from_process() {
  return Environment{read_path_variable("LUMO_HOME"), read_variable("ZARN_HANDOFF_CHILD")};
}

void run_session_start(std::istream& in, std::ostream& out, const Environment& env) {
  const SessionStartEvent event = read_event(in);
  const std::optional<std::string> context = context_for(event, env);
  if (!context) return;
  out << envelope_line(*context) << std::flush;
  if (!out) throw std::runtime_error("cannot write standard output");
}

}  // namespace zarn

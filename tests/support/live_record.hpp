// The info.json of a live zarn's record, as the suite plants it for zarn to
// find: compact JSON, its members in this order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace test_support {

// The ids come as JSON text, quotes and escapes included, so that a test can
// pin how they are escaped; `pid` stands for both pids.
inline std::string live_record_json(std::string_view zarn_id_json, std::string_view session_id_json,
                                    std::string_view pid, std::string_view state = "live") {
  std::string json;
  for (const std::string_view piece :
       {std::string_view(R"({"zarn_id":)"), zarn_id_json,
        std::string_view(R"(,"started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":)"), pid,
        std::string_view(R"(,"session_id":)"), session_id_json, std::string_view(R"(,"state":")"),
        state, std::string_view(R"(","parent_pid":)"), pid, std::string_view("}")}) {
    json.append(piece);
  }
  return json;
}

}  // namespace test_support

// The process environment: read, set and remove variables of this process.
// Callers that change it while other threads read it must serialise that
// themselves (see lock.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

struct EnvValue {
  enum class Kind { absent, text, not_utf8 };
  Kind kind = Kind::absent;
  std::string bytes;  // the raw value unless absent

  bool is_text() const noexcept { return kind == Kind::text; }
};

// Reads `name`, telling an absent variable, a UTF-8 text and a value that is
// present but not valid UTF-8 apart.
EnvValue get_env(std::string_view name);

// Each throws std::system_error naming the variable when the system refuses.
void set_env(std::string_view name, std::string_view text);
void set_env_path(std::string_view name, const std::filesystem::path& native);
void remove_env(std::string_view name);

}  // namespace testkit

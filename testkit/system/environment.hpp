// The process environment: read, set and remove variables of this process.
// Callers that change it while other threads read it must serialise that
// themselves (see lock.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// Points a variable at a path for the guard's life, then puts back the entry
// that was there before, byte for byte, or removes the variable. Setting and
// restoring a variable a million times takes no memory: on POSIX the guard
// owns the "NAME=value" text that it hands to the environment (putenv) and
// frees it only once the earlier entry is back, where setenv() would keep
// every value it was ever given.
class ScopedEnvPath {
 public:
  // Throws std::system_error naming the variable when the system refuses.
  ScopedEnvPath(std::string_view name, const std::filesystem::path& native);
  ScopedEnvPath(const ScopedEnvPath&) = delete;
  ScopedEnvPath& operator=(const ScopedEnvPath&) = delete;
  // Restores, unless restore() did; a refusal then goes unreported.
  ~ScopedEnvPath() {
    try {
      restore();
    } catch (const std::system_error&) {
      // What the system refused stays as it is.
    }
  }

  // Puts back what was there before. Throws std::system_error naming the
  // variable when the system refuses; the guard's own text then stays in the
  // environment for good.
  void restore();

  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  bool restored_ = false;
#ifdef _WIN32
  std::optional<std::wstring> previous_;
#else
  char* previous_entry_ = nullptr;  // whoever made it keeps it alive
  std::unique_ptr<char[]> entry_;
#endif
};

}  // namespace testkit

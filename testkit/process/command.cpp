#include "testkit/process/command.hpp"

#include <optional>
#include <string>
#include <utility>

#include "testkit/process/internal/command_platform.hpp"

namespace testkit {
namespace {

// The entry's name takes the spelling of the last operation on it: where
// names ignore letter case (Windows), the child sees the name as the caller
// last wrote it.
void replace_entry(Command::EnvOverrides& table, Command::NativeString name,
                   std::optional<Command::NativeString> value) {
  table.erase(name);
  table.emplace(std::move(name), std::move(value));
}

}  // namespace

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::env(std::string_view name, std::string_view value) {
  replace_entry(env_, detail::env_text(name, "name"), detail::env_text(value, "value"));
  return *this;
}

Command& Command::env_path(std::string_view name, const std::filesystem::path& native) {
  replace_entry(env_, detail::env_text(name, "name"), native.native());
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  replace_entry(env_, detail::env_text(name, "name"), std::nullopt);
  return *this;
}

Command& Command::input(std::string_view bytes) {
  input_.emplace(bytes);
  return *this;
}

Command& Command::input(std::string&& bytes) {
  input_.emplace(std::move(bytes));
  return *this;
}

CapturedRun Command::run() const { return detail::run(*this); }

}  // namespace testkit

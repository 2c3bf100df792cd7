#include "testkit/process/command.hpp"

namespace testkit {

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

#ifndef _WIN32
// Windows keeps names and values as UTF-16: command_windows.cpp.
Command& Command::env(std::string_view name, std::string_view value) {
  env_.insert_or_assign(std::string(name), std::optional<std::string>(value));
  return *this;
}

Command& Command::env_path(std::string_view name, const std::filesystem::path& native) {
  return env(name, native.native());
}

Command& Command::env_remove(std::string_view name) {
  env_.insert_or_assign(std::string(name), std::nullopt);
  return *this;
}
#endif

Command& Command::input(std::string_view bytes) {
  input_.emplace(bytes);
  return *this;
}

Command& Command::input(std::string&& bytes) {
  input_.emplace(std::move(bytes));
  return *this;
}

}  // namespace testkit

// The command's environment overrides on Windows: the table holds names and
// values as UTF-16, the form in which they reach the child's environment.
#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "testkit/process/command.hpp"
#include "testkit/text/wtf8.hpp"

namespace testkit {
namespace {

// Names and values come in as UTF-8 (WTF-8 carries what Windows could hold
// beyond that); other bytes have no UTF-16 form at all.
std::wstring wide(std::string_view text, const char* what) {
  std::optional<std::wstring> converted = utf16_from_wtf8<wchar_t>(text);
  if (!converted) {
    throw std::invalid_argument(std::string("environment variable ") + what +
                                " is not UTF-8 text: " + std::string(text));
  }
  return *std::move(converted);
}

// The entry's name takes the spelling of the last operation on it: the child
// sees the name as the caller last wrote it.
void replace_entry(Command::EnvOverrides& table, std::wstring name,
                   std::optional<std::wstring> value) {
  table.erase(name);
  table.emplace(std::move(name), std::move(value));
}

}  // namespace

bool EnvNameLess::operator()(std::wstring_view a, std::wstring_view b) const noexcept {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

Command& Command::env(std::string_view name, std::string_view value) {
  replace_entry(env_, wide(name, "name"), wide(value, "value"));
  return *this;
}

Command& Command::env_path(std::string_view name, const std::filesystem::path& native) {
  replace_entry(env_, wide(name, "name"), native.native());
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  replace_entry(env_, wide(name, "name"), std::nullopt);
  return *this;
}

}  // namespace testkit

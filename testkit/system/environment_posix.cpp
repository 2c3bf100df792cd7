#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "testkit/system/environment.hpp"
#include "testkit/text/text.hpp"

namespace testkit {
namespace {

// setenv() and getenv() need NUL-terminated names; string_view gives none.
std::string c_name(std::string_view name) { return std::string(name); }

[[noreturn]] void throw_env_error(int error, const char* action, std::string_view name) {
  throw std::system_error(error, std::generic_category(),
                          std::string(action) + " environment variable " + std::string(name));
}

void set_raw(std::string_view name, const std::string& value) {
  if (::setenv(c_name(name).c_str(), value.c_str(), 1) != 0) {
    throw_env_error(errno, "cannot set", name);
  }
}

}  // namespace

EnvValue get_env(std::string_view name) {
  const char* raw = std::getenv(c_name(name).c_str());
  if (raw == nullptr) return {};
  EnvValue value{EnvValue::Kind::text, raw};
  if (!is_valid_utf8(value.bytes)) value.kind = EnvValue::Kind::not_utf8;
  return value;
}

void set_env(std::string_view name, std::string_view text) { set_raw(name, std::string(text)); }

void set_env_path(std::string_view name, const std::filesystem::path& native) {
  set_raw(name, native.native());
}

void remove_env(std::string_view name) {
  if (::unsetenv(c_name(name).c_str()) != 0) throw_env_error(errno, "cannot remove", name);
}

}  // namespace testkit

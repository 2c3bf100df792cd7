/*
 * Reads and changes this process's environment, turning each refused change into a
 * std::system_error that names the variable. The plain setters go through setenv(), while
 * ScopedEnvPath hands its own buffer to putenv() and remembers the pointer to the entry it
 * displaced. Until restore() runs, the environment points into that buffer, so nested guards on
 * one variable must be restored in reverse order, or an inner one would put back freed memory.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "testkit/system/environment.hpp"
#include "testkit/text/text.hpp"

// POSIX names it, but not every system's headers declare it (macOS).
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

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

// The entry "NAME=value" that getenv(name) reads, or nullptr.
char* entry_of(std::string_view name) noexcept {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The "=" must follow at once, so that "PATH" does not match "PATHS=x".
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      return *entry;
    }
  }
  return nullptr;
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

ScopedEnvPath::ScopedEnvPath(std::string_view name, const std::filesystem::path& native)
    : name_(name), previous_entry_(entry_of(name)) {
  // With a "=" in the name, putenv() would set a different, shorter name.
  if (name.empty() || name.find('=') != std::string_view::npos) {
    throw_env_error(EINVAL, "cannot set", name);
  }
  const std::string& value = native.native();
  // One byte more for "=" and one for the NUL: "A" and "/t" take 5.
  entry_ = std::make_unique<char[]>(name.size() + 1 + value.size() + 1);
  char* text = entry_.get();
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '=';
  std::memcpy(text + name.size() + 1, value.c_str(), value.size() + 1);
  if (::putenv(text) != 0) throw_env_error(errno, "cannot set", name);
}

void ScopedEnvPath::restore() {
  if (restored_) return;
  // Set before the attempt, so that the destructor does not retry a refused restore.
  restored_ = true;
  const int failed =
      previous_entry_ != nullptr ? ::putenv(previous_entry_) : ::unsetenv(c_name(name_).c_str());
  if (failed != 0) {
    const int error = errno;
    (void)entry_.release();  // the environment may still point at it
    throw_env_error(error, "cannot restore", name_);
  }
  // Freed only now that the environment no longer points at it.
  entry_.reset();
}

}  // namespace testkit

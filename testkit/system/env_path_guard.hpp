// A variable of this process pointed at a path for the length of a case.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>

#include "testkit/system/environment.hpp"

namespace testkit {

// Points `name` at a path and then puts back the earlier text, or removes the
// variable when there was none. A value that was not valid text cannot be put
// back as text, so it is treated as absent. It takes no memory for good,
// however often it is used (see ScopedEnvPath).
//
// A refused restore throws from the destructor, so that it fails the case
// that holds the guard, unless that case is being left by a failure already.
class EnvPathGuard {
 public:
  EnvPathGuard(std::string_view name, const std::filesystem::path& path)
      : earlier_was_text_(get_env(name).is_text()), variable_(name, path) {}
  EnvPathGuard(const EnvPathGuard&) = delete;
  EnvPathGuard& operator=(const EnvPathGuard&) = delete;

  ~EnvPathGuard() noexcept(false) {
    try {
      variable_.restore();
      if (!earlier_was_text_) remove_env(variable_.name());
    } catch (...) {
      if (std::uncaught_exceptions() == exceptions_at_entry_) throw;
    }
  }

 private:
  int exceptions_at_entry_ = std::uncaught_exceptions();
  bool earlier_was_text_;
  ScopedEnvPath variable_;
};

}  // namespace testkit

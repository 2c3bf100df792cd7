// Test support: puts one environment variable back as the test found it.
#pragma once

#include <string>
#include <string_view>

#include "testkit/system/environment.hpp"

namespace testkit {

class SavedEnv {
 public:
  explicit SavedEnv(std::string name) : name_(std::move(name)), saved_(get_env(name_)) {}
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;
  ~SavedEnv() {
    if (saved_.kind == EnvValue::Kind::absent) {
      remove_env(name_);
    } else {
      set_env(name_, std::string_view(saved_.bytes));
    }
  }

 private:
  std::string name_;
  EnvValue saved_;
};

}  // namespace testkit

// Test support: puts one environment variable back as the test found it.
#pragma once

#include <string>
#include <string_view>

#include "testkit/system/environment.hpp"

namespace test_support {

class SavedEnv {
 public:
  explicit SavedEnv(std::string name) : name_(std::move(name)), saved_(testkit::get_env(name_)) {}
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;
  ~SavedEnv() {
    if (saved_.kind == testkit::EnvValue::Kind::absent) {
      testkit::remove_env(name_);
    } else {
      testkit::set_env(name_, std::string_view(saved_.bytes));
    }
  }

 private:
  std::string name_;
  testkit::EnvValue saved_;
};

}  // namespace test_support

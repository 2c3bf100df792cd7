// Test support: a fixture that points the system's temporary directory at a
// directory of the test's own, so that what the test creates there can be
// seen in isolation, and puts it back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "testkit/system/environment.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/support/platform_support.hpp"
#include "tests/support/saved_env.hpp"

namespace test_support {

class OwnTempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.emplace(testkit::TempDir::create());
    testkit::set_env_path(platform_support::kTempDirVariable, base_->path());
  }

  const std::filesystem::path& base() const { return base_->path(); }

 private:
  SavedEnv saved_{platform_support::kTempDirVariable};
  std::optional<testkit::TempDir> base_;
};

}  // namespace test_support

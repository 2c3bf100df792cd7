/*
 * Sets, removes and reads variables of the real process environment and checks how a value is
 * classified: absent, text, or bytes that are not UTF-8. The first two tests share one variable
 * and begin by removing it, so what the caller's environment held does not matter. The last checks
 * that a refused name appears in the error.
 */
#include "testkit/system/environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/saved_env.hpp"

namespace testkit {
namespace {

constexpr const char* kName = "TESTKIT_ENVIRONMENT_TEST";

// Keeps the variable as the test found it, also when a test throws.
class EnvironmentTest : public testing::Test {
 private:
  test_support::SavedEnv saved_{kName};
};

TEST_F(EnvironmentTest, TellsAbsentTextAndNonUtf8Apart) {
  remove_env(kName);
  EXPECT_EQ(get_env(kName).kind, EnvValue::Kind::absent);

  set_env(kName, "caf\xc3\xa9");
  EnvValue text = get_env(kName);
  EXPECT_EQ(text.kind, EnvValue::Kind::text);
  EXPECT_EQ(text.bytes, "caf\xc3\xa9");

#ifndef _WIN32
  // Windows paths are UTF-16: environment_windows_test.cpp has their case.
  set_env_path(kName, std::filesystem::path("/tmp/\xff\xfe"));
  // The bytes 0xff and 0xfe occur in no UTF-8 text, yet must come back unaltered.
  EnvValue raw = get_env(kName);
  EXPECT_EQ(raw.kind, EnvValue::Kind::not_utf8);
  EXPECT_EQ(raw.bytes, "/tmp/\xff\xfe");
#endif

  // A variable set to nothing still exists, so it must not read as absent.
  set_env(kName, "");
  EXPECT_EQ(get_env(kName).kind, EnvValue::Kind::text);
}

TEST_F(EnvironmentTest, RemoveOfAbsentVariableIsNoError) {
  remove_env(kName);
  EXPECT_NO_THROW(remove_env(kName));
}

TEST_F(EnvironmentTest, RefusalNamesTheVariable) {
  try {
    set_env("BAD=NAME", "x");
    FAIL() << "expected a system_error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
    EXPECT_NE(std::string(error.what()).find("BAD=NAME"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace testkit

// The process environment on Windows: names without regard to letter case,
// values as UTF-16 that need not be valid text.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "testkit/system/environment.hpp"
#include "tests/support/saved_env.hpp"

namespace testkit {
namespace {

constexpr const char* kName = "TESTKIT_WINDOWS_ENV";

// The value as Windows holds it, read past the facility.
std::wstring system_value(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 1024);
  return std::wstring(buffer, length);
}

class EnvironmentWindowsTest : public testing::Test {
 private:
  test_support::SavedEnv saved_{kName};
};

TEST_F(EnvironmentWindowsTest, NamesAreOneWhateverTheirLetterCase) {
  set_env("testkit_Windows_env", "set in other case");
  EXPECT_EQ(get_env(kName).bytes, "set in other case");
  EXPECT_EQ(get_env("TeStKiT_wInDoWs_EnV").bytes, "set in other case");
  remove_env("testkit_windows_env");
  EXPECT_EQ(get_env(kName).kind, EnvValue::Kind::absent);
}

// Set through the facility, seen by Windows as the same characters; read
// back, the same bytes.
TEST_F(EnvironmentWindowsTest, TextRoundTripsAsUtf8) {
  set_env(kName, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(system_value(L"TESTKIT_WINDOWS_ENV"), L"caf\u00e9 \u20ac \U0001F600");
  const EnvValue value = get_env(kName);
  EXPECT_EQ(value.kind, EnvValue::Kind::text);
  EXPECT_EQ(value.bytes, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");

  set_env(kName, "");
  EXPECT_EQ(get_env(kName).kind, EnvValue::Kind::text);
  EXPECT_EQ(get_env(kName).bytes, "");
}

// A path with an unpaired surrogate is a valid Windows name but no Unicode
// text: it reads as not text, and its bytes set it back exactly.
TEST_F(EnvironmentWindowsTest, UnpairedSurrogateIsNotTextAndSurvivesARoundTrip) {
  const std::filesystem::path native(L"C:\\half-\xD800-pair");
  set_env_path(kName, native);
  EXPECT_EQ(system_value(L"TESTKIT_WINDOWS_ENV"), native.native());
  const EnvValue value = get_env(kName);
  EXPECT_EQ(value.kind, EnvValue::Kind::not_utf8);
  EXPECT_EQ(value.bytes, "C:\\half-\xED\xA0\x80-pair");

  remove_env(kName);
  set_env(kName, value.bytes);
  EXPECT_EQ(system_value(L"TESTKIT_WINDOWS_ENV"), native.native());
}

TEST_F(EnvironmentWindowsTest, RefusalsNameTheVariable) {
  const struct {
    std::string name;
    std::string value;
    std::errc error;
  } cases[] = {
      {"BAD=NAME", "x", std::errc::invalid_argument},
      {"", "x", std::errc::invalid_argument},
      {kName, "not \xff text", std::errc::illegal_byte_sequence},
  };
  for (const auto& c : cases) {
    try {
      set_env(c.name, c.value);
      ADD_FAILURE() << "expected a system_error for " << c.name;
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), c.error) << c.name;
      EXPECT_NE(std::string(error.what()).find("environment variable " + c.name), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace testkit

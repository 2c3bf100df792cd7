// The acceptance suite's own pieces, built a second time without its entry
// point: the LUMO_HOME guard, the case scope and its lock, the live-record
// fixture and the choice of the envelope line. Real cases run here against
// scripted_zarn where only a child shows what happened.
#ifndef AUTO_PICK_INTEGRATION_NO_MAIN
#define AUTO_PICK_INTEGRATION_NO_MAIN
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/system/path_text.hpp"
#include "tests/auto_pick_integration.cpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/listings.hpp"
#include "tests/support/live_record.hpp"
#include "tests/support/platform_support.hpp"
#include "tests/support/saved_env.hpp"
#include "tests/support/scripted_zarn.hpp"

namespace auto_pick {
namespace {

using namespace std::chrono_literals;

using test_support::build_paths::kScriptedZarn;

const std::string kEnvelope = std::string(test_support::kEnvelope) + "\n";

using test_support::error_of;
using test_support::names_in;

// The expected record for JSON-encoded ids, with this process's pid twice.
std::string record_text(std::string_view zarn_id_json, std::string_view session_id_json) {
  return test_support::live_record_json(zarn_id_json, session_id_json, std::to_string(::getpid()));
}

// Runs `body` on a thread of its own and tells whether it finished within
// `limit`; an exception of `body` comes back here. A body that hangs is left
// behind, so it must own everything it uses.
template <class Body>
bool finishes_within(std::chrono::milliseconds limit, Body body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, body]() mutable {
    try {
      body();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) return false;
  finished.get();
  return true;
}

// Sets `name`, or removes it for nullopt; a SavedEnv of the caller's puts the
// earlier value back.
void set_or_remove(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    testkit::set_env(name, *value);
  } else {
    testkit::remove_env(name);
  }
}

// ---------------------------------------------------------------------------
// HomeVarGuard

struct EarlierValue {
  const char* name;
  std::optional<std::string> before;
  std::optional<std::string> after;  // nullopt: the variable is absent afterwards
  // LUMO_HOME_X, whose name begins with LUMO_HOME, stands before it in the
  // environment: the guard must find its own entry, never that one.
  bool after_a_longer_name = false;
};

void PrintTo(const EarlierValue& value, std::ostream* out) { *out << value.name; }

class HomeVarGuardRestores : public testing::TestWithParam<EarlierValue> {};

TEST_P(HomeVarGuardRestores, WhatWasThereWhetherTheCasePassesOrFails) {
  const EarlierValue& value = GetParam();
  const fs::path home = "/nowhere/.tmpGuard1";
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "case fails" : "case passes");
    const test_support::SavedEnv outer("LUMO_HOME");
    const test_support::SavedEnv neighbour("LUMO_HOME_X");
    testkit::remove_env("LUMO_HOME");
    testkit::remove_env("LUMO_HOME_X");
    // A new variable goes to the end of the environment.
    if (value.after_a_longer_name) testkit::set_env("LUMO_HOME_X", "/srv/neighbour");
    set_or_remove("LUMO_HOME", value.before);
    try {
      const HomeVarGuard guard(home);
      const testkit::EnvValue during = testkit::get_env("LUMO_HOME");
      EXPECT_TRUE(during.is_text());
      EXPECT_EQ(during.bytes, testkit::path_text(home));
      if (failing) fail({"case failed"});
    } catch (const testkit::CaseFailure&) {
      EXPECT_TRUE(failing);
    }
    const testkit::EnvValue after = testkit::get_env("LUMO_HOME");
    if (value.after) {
      EXPECT_NE(after.kind, testkit::EnvValue::Kind::absent);
      EXPECT_EQ(after.bytes, *value.after);
    } else {
      EXPECT_EQ(after.kind, testkit::EnvValue::Kind::absent) << after.bytes;
    }
    if (value.after_a_longer_name) {
      EXPECT_EQ(testkit::get_env("LUMO_HOME_X").bytes, "/srv/neighbour");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EarlierValues, HomeVarGuardRestores,
    testing::Values(EarlierValue{"absent", std::nullopt, std::nullopt},
                    EarlierValue{"plain_text", "/srv/lumo", "/srv/lumo"},
                    EarlierValue{"empty_text", "", ""},
                    EarlierValue{"non_ascii_text", "/home/zo\xC3\xAB/lumo \xE2\x9C\x93",
                                 "/home/zo\xC3\xAB/lumo \xE2\x9C\x93"},
                    // An encoded surrogate: bytes that are no UTF-8 on POSIX, an
                    // unpaired surrogate (no Unicode text either) on Windows.
                    EarlierValue{"not_utf8", "/home/\xED\xA0\x80/lumo", std::nullopt},
                    EarlierValue{"plain_text_after_a_longer_name", "/srv/lumo", "/srv/lumo", true},
                    EarlierValue{"absent_after_a_longer_name", std::nullopt, std::nullopt, true}),
    [](const testing::TestParamInfo<EarlierValue>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Case scope and real cases, with TMPDIR and zarn of the test's own

class SuiteInternals : public testing::Test {
 protected:
  SuiteInternals() {
    fs::create_directory(tmp());
    fs::create_directory(zarn_dir());
    testkit::set_env(platform_support::kTempDirVariable, testkit::path_text(tmp()));
    testkit::set_env("ZARN_BIN", kScriptedZarn);
    testkit::set_env(scripted_zarn::kScriptDirVariable, testkit::path_text(zarn_dir()));
    testkit::set_env("LUMO_HOME", "/before/the/case");
  }

  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path zarn_dir() const { return root_.path() / "zarn"; }

  void script(std::string_view situation, const scripted_zarn::Reaction& reaction) const {
    scripted_zarn::script(zarn_dir(), situation, reaction);
  }

  // The home that a recorded child was given.
  static std::string home_of(const scripted_zarn::Record& child) {
    const auto found = child.env.find("LUMO_HOME");
    return found == child.env.end() ? "" : found->second;
  }

  testkit::TempDir root_ = testkit::TempDir::create();
  const test_support::SavedEnv tmpdir_{platform_support::kTempDirVariable};
  const test_support::SavedEnv zarn_bin_{"ZARN_BIN"};
  const test_support::SavedEnv zarn_script_{scripted_zarn::kScriptDirVariable};
  const test_support::SavedEnv lumo_home_{"LUMO_HOME"};
};

TEST_F(SuiteInternals, ScopeHomeIsFreshEmptyInTmpdirAndGoesWithItsFilesOnEveryWayOut) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "case fails" : "case passes");
    fs::path home;
    try {
      CaseScope scope;
      home = scope.home_path();
      EXPECT_TRUE(fs::is_directory(home));
      EXPECT_TRUE(fs::is_empty(home));
      EXPECT_EQ(home.parent_path(), tmp());
      EXPECT_TRUE(platform_support::is_temp_home_name(testkit::path_text(home.filename()))) << home;
      EXPECT_EQ(testkit::get_env("LUMO_HOME").bytes, testkit::path_text(home));
      write_live_zarn(home, CLEAR_RECORD_ID, NIL_SESSION_ID);
      fs::create_directories(home / "deeper" / "still");
      testkit::write_file(home / "deeper" / "still" / "file", "bytes");
      if (failing) fail({"case failed"});
    } catch (const testkit::CaseFailure&) {
      EXPECT_TRUE(failing);
    }
    EXPECT_FALSE(home.empty());
    EXPECT_FALSE(fs::exists(home)) << home;
    EXPECT_TRUE(fs::is_empty(tmp()));
    EXPECT_EQ(testkit::get_env("LUMO_HOME").bytes, "/before/the/case");
  }
}

TEST_F(SuiteInternals, EachScopeGetsAHomeOfItsOwn) {
  fs::path first;
  {
    CaseScope scope;
    first = scope.home_path();
    testkit::write_file(first / "left-by-first", "");
  }
  CaseScope second;
  EXPECT_NE(second.home_path(), first);
  EXPECT_TRUE(fs::is_empty(second.home_path()));
}

TEST_F(SuiteInternals, AfterACaseFailsHoldingTheLockTheNextTakesItAtOnceAndCanPass) {
  script("startup", {kEnvelope, "broken config\n", "exit 1"});

  EXPECT_EQ(error_of([] { emits_auto_pick_on_clean_startup(); }),
            "zarn plugin-session-start exited non-zero: status=ExitStatus(code=1) "
            "stderr=broken config\n");
  EXPECT_TRUE(env_lock.poisoned());
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_EQ(testkit::get_env("LUMO_HOME").bytes, "/before/the/case");

  auto was_poisoned = std::make_shared<bool>(false);
  ASSERT_TRUE(finishes_within(5s, [was_poisoned] {
    CaseScope scope;
    *was_poisoned = scope.lock.was_poisoned();
  }));
  EXPECT_TRUE(*was_poisoned);

  script("startup", {kEnvelope, "", "exit 0"});
  EXPECT_TRUE(finishes_within(30s, [] { emits_auto_pick_on_clean_startup(); }));
}

// The message itself is checked end to end (suite_scenarios_test); here, what
// only the suite's own process shows: LUMO_HOME untouched and the lock free.
TEST_F(SuiteInternals, ScopeThatCannotCreateItsHomeLeavesLumoHomeAloneAndFreesTheLock) {
  testkit::set_env(platform_support::kTempDirVariable, testkit::path_text(tmp() / "missing"));
  const std::string diagnostic = error_of([] { testkit::TempDir::create(); });

  try {
    CaseScope scope;
    ADD_FAILURE() << "the scope opened in " << scope.home_path();
  } catch (const testkit::CaseFailure& failure) {
    EXPECT_EQ(failure.reason(), "test set-up failed: " + diagnostic);
  }
  EXPECT_EQ(testkit::get_env("LUMO_HOME").bytes, "/before/the/case");
  EXPECT_TRUE(finishes_within(5s, [] { const testkit::LockToken token = env_lock.lock(); }));
}

TEST_F(SuiteInternals, TwoCasesStartedTogetherRunOneAfterTheOther) {
  script("startup", {kEnvelope, "", "exit 0", 200});
  script("velmor", {"", "", "exit 0", 200});

  // Not std::latch: libstdc++'s atomic waits on mingw-w64, under wine on a
  // busy machine, can miss the last arrival and leave a thread waiting for
  // ever. A mutex and a condition variable cannot.
  std::mutex gate;
  std::condition_variable all_arrived;
  int arrived = 0;
  std::string failures[2];
  auto run_case = [&](void (*body)(), std::string* failure) {
    {
      std::unique_lock lock(gate);
      if (++arrived == 2) all_arrived.notify_all();
      all_arrived.wait(lock, [&arrived] { return arrived == 2; });
    }
    try {
      body();
    } catch (const std::exception& error) {
      *failure = error.what();
    }
  };
  std::thread first(run_case, &emits_auto_pick_on_clean_startup, &failures[0]);
  std::thread second(run_case, &rejects_velmor_wrapper_agent_type, &failures[1]);
  first.join();
  second.join();

  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  const std::vector<scripted_zarn::Record> children = scripted_zarn::read_records(zarn_dir());
  ASSERT_EQ(children.size(), 2U);
  EXPECT_LT(children[0].left, children[1].entered) << "the two children overlapped";
  for (const scripted_zarn::Record& child : children) {
    // Only its own home in TMPDIR: the other case's home was already gone.
    EXPECT_EQ(child.tmpdir_names,
              testkit::path_text(testkit::path_from_text(home_of(child)).filename()) + "\n");
  }
  EXPECT_NE(home_of(children[0]), home_of(children[1]));
  EXPECT_EQ(testkit::get_env("LUMO_HOME").bytes, "/before/the/case");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The entries of the environment, where they lie and what they say.
std::vector<std::pair<const char*, std::string>> environment_entries() {
  std::vector<std::pair<const char*, std::string>> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry, *entry);
  return entries;
}

// glibc counts what its per-thread cache holds as in use, which makes the
// figure wander by a few hundred bytes; without the cache it is exact.
constexpr std::string_view kWithoutThreadCache = "glibc.malloc.tcache_count=0";
#endif

// A soak of a million iterations must not hold memory in proportion: once
// warm, the cases give back all they took, the environment included, whose
// setenv() would keep every home's path for good.
TEST_F(SuiteInternals, RepeatedCasesLeaveTheEnvironmentAndTheHeapWhereTheyWere) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only glibc's own allocator tells the memory in use (mallinfo2)";
#else
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || std::string_view(tunables) != kWithoutThreadCache) {
    // The cache is set up before main(): the measure is taken in a copy of
    // this program started without it.
    const testing::TestInfo* self = testing::UnitTest::GetInstance()->current_test_info();
    const testkit::CapturedRun copy =
        testkit::Command(test_support::build_paths::kThisTestProgram)
            .arg("--gtest_filter=" + std::string(self->test_suite_name()) + "." + self->name())
            .env("GLIBC_TUNABLES", kWithoutThreadCache)
            .run();
    EXPECT_EQ(copy.status, testkit::ExitStatus::exited(0)) << copy.out << copy.err;
    return;
  }
  script("startup", {kEnvelope, "", "exit 0"});
  const auto iterate = [](int times) {
    for (int i = 0; i < times; ++i) {
      for (const testkit::Case& each : CASES) each.function();
    }
  };
  iterate(3);
  const auto entries = environment_entries();
  const std::size_t in_use = ::mallinfo2().uordblks;
  iterate(50);
  EXPECT_EQ(::mallinfo2().uordblks, in_use);
  EXPECT_EQ(environment_entries(), entries);
#endif
}

// ---------------------------------------------------------------------------
// Live-record fixture

// What the clear case's record holds in info.json.
std::string clear_record_text() {
  return record_text(testkit::concat({"\"", CLEAR_RECORD_ID, "\""}),
                     R"("00000000-0000-4000-8000-000000000000")");
}

TEST(WriteLiveZarn, WritesReadyAndInfoJsonWithThisProcessAsBothPids) {
  const testkit::TempDir home = testkit::TempDir::create();
  write_live_zarn(home.path(), CLEAR_RECORD_ID, NIL_SESSION_ID);

  const fs::path record = home.path() / "zarnery" / CLEAR_RECORD_ID;
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"zarnery"});
  EXPECT_EQ(names_in(home.path() / "zarnery"),
            std::vector<std::string>{std::string(CLEAR_RECORD_ID)});
  EXPECT_EQ(names_in(record), (std::vector<std::string>{"info.json", "ready"}));
  EXPECT_EQ(fs::file_size(record / "ready"), 0U);
  EXPECT_EQ(testkit::read_file(record / "info.json"), clear_record_text());
}

TEST(WriteLiveZarn, ReplacesARecordThatIsAlreadyThere) {
  const testkit::TempDir home = testkit::TempDir::create();
  const fs::path record = home.path() / "zarnery" / CLEAR_RECORD_ID;
  fs::create_directories(record);
  testkit::write_file(record / "ready", "stale marker content");
  testkit::write_file(record / "info.json", std::string(500, 'x'));

  write_live_zarn(home.path(), CLEAR_RECORD_ID, NIL_SESSION_ID);

  EXPECT_EQ(fs::file_size(record / "ready"), 0U);
  EXPECT_EQ(testkit::read_file(record / "info.json"), clear_record_text());
}

// The record goes through an insertion-ordered JSON object dumped compactly:
// an id that needs escaping shows both, and it names the directory verbatim.
TEST(WriteLiveZarn, WritesIdsAsEscapedStringsInMemberOrderAndTheRecordIdAsTheDirectory) {
  const testkit::TempDir home = testkit::TempDir::create();
  if (!platform_support::names_outside_ascii_can_be_made(home.path())) {
    GTEST_SKIP() << "no file named outside ASCII can be made here: under wine, the host's "
                    "locale must be a UTF-8 one (LC_ALL=C.UTF-8)";
  }
#ifdef _WIN32
  // Windows takes no quote, backslash or control character in a file name.
  const std::string zarn_id = "z\xC3\xA4rn 'id' \xF0\x9F\x98\x80";
  const std::string zarn_id_json = "\"z\xC3\xA4rn 'id' \xF0\x9F\x98\x80\"";
#else
  const std::string zarn_id = "z\xC3\xA4rn \"id\"\\\x01";
  const std::string zarn_id_json = "\"z\xC3\xA4rn \\\"id\\\"\\\\\\u0001\"";
#endif
  const std::string session_id = "a/b\tc\n";

  write_live_zarn(home.path(), zarn_id, session_id);

  EXPECT_EQ(names_in(home.path() / "zarnery"), std::vector<std::string>{zarn_id});
  EXPECT_EQ(
      testkit::read_file(home.path() / "zarnery" / testkit::path_from_text(zarn_id) / "info.json"),
      record_text(zarn_id_json, R"("a/b\tc\n")"));
}

// A set-up step that the file system or the JSON writer refuses fails the case
// with the generic set-up text and that refusal's own diagnostic.
struct RefusedStep {
  const char* name;
  std::function<void(const fs::path& home)> prepare;
  std::string session_id;
  std::function<std::string(const fs::path& home)> diagnostic;
};

void PrintTo(const RefusedStep& step, std::ostream* out) { *out << step.name; }

class WriteLiveZarnRefused : public testing::TestWithParam<RefusedStep> {};

fs::path record_of(const fs::path& home) { return home / "zarnery" / "rec"; }

// The record's folders are made one at a time, each given its mode.
std::string directories_refusal(const fs::path& home) {
  return error_of([&] { fs::create_directories(record_of(home).parent_path()); });
}

TEST_P(WriteLiveZarnRefused, FailsTheCaseWithTheGenericSetUpText) {
  const RefusedStep& step = GetParam();
  const testkit::TempDir root = testkit::TempDir::create();
  const fs::path home = root.path() / "home";
  step.prepare(home);

  try {
    write_live_zarn(home, "rec", step.session_id);
    ADD_FAILURE() << "the record was written";
  } catch (const testkit::CaseFailure& failure) {
    EXPECT_EQ(std::string(failure.what()), "test set-up failed: " + step.diagnostic(home));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WriteLiveZarnRefused,
    testing::Values(
        RefusedStep{"home_is_a_file",
                    [](const fs::path& home) { testkit::write_file(home, "not a directory"); },
                    std::string(NIL_SESSION_ID), directories_refusal},
        RefusedStep{"zarnery_is_a_file",
                    [](const fs::path& home) {
                      fs::create_directory(home);
                      testkit::write_file(home / "zarnery", "");
                    },
                    std::string(NIL_SESSION_ID), directories_refusal},
        RefusedStep{"ready_is_a_directory",
                    [](const fs::path& home) { fs::create_directories(record_of(home) / "ready"); },
                    std::string(NIL_SESSION_ID),
                    [](const fs::path& home) {
                      return error_of([&] { testkit::write_file(record_of(home) / "ready", ""); });
                    }},
        RefusedStep{
            "info_json_is_a_directory",
            [](const fs::path& home) { fs::create_directories(record_of(home) / "info.json"); },
            std::string(NIL_SESSION_ID),
            [](const fs::path& home) {
              EXPECT_EQ(fs::file_size(record_of(home) / "ready"), 0U);
              return error_of([&] { testkit::write_file(record_of(home) / "info.json", "{}"); });
            }},
        RefusedStep{"session_id_not_utf8", [](const fs::path& home) { fs::create_directory(home); },
                    "\xFF",
                    [](const fs::path& home) {
                      EXPECT_FALSE(fs::exists(record_of(home) / "info.json"));
                      return error_of([] { (void)nlohmann::ordered_json("\xFF").dump(); });
                    }}),
    [](const testing::TestParamInfo<RefusedStep>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Envelope line

struct EnvelopeChoice {
  const char* name;
  std::string out;
  std::optional<std::string> line;
};

void PrintTo(const EnvelopeChoice& choice, std::ostream* out) { *out << choice.name; }

class EnvelopeLine : public testing::TestWithParam<EnvelopeChoice> {};

TEST_P(EnvelopeLine, IsTheFirstLineHoldingBothMarkersAsAViewIntoTheOutput) {
  const EnvelopeChoice& choice = GetParam();
  const std::optional<std::string_view> line = envelope_line(choice.out);
  ASSERT_EQ(line.has_value(), choice.line.has_value());
  if (!line) return;
  EXPECT_EQ(*line, *choice.line);
  EXPECT_GE(line->data(), choice.out.data());
  EXPECT_LE(line->data() + line->size(), choice.out.data() + choice.out.size());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, EnvelopeLine,
    testing::Values(
        EnvelopeChoice{"empty_output", "", std::nullopt},
        EnvelopeChoice{"first_of_two",
                       "a hookSpecificOutput lumo-live-auto-pick\nb hookSpecificOutput "
                       "<lumo-live-auto-pick>\n",
                       "a hookSpecificOutput lumo-live-auto-pick"},
        EnvelopeChoice{"after_other_lines",
                       "\n\nhookSpecificOutput only\nlumo-live-auto-pick only\n"
                       "hookSpecificOutput <lumo-live-auto-pick>",
                       "hookSpecificOutput <lumo-live-auto-pick>"},
        EnvelopeChoice{"one_cr_before_lf_dropped", "hookSpecificOutput lumo-live-auto-pick\r\r\n",
                       "hookSpecificOutput lumo-live-auto-pick\r"},
        EnvelopeChoice{"cr_at_the_very_end_kept", "log\nhookSpecificOutput lumo-live-auto-pick\r",
                       "hookSpecificOutput lumo-live-auto-pick\r"},
        EnvelopeChoice{"cr_inside_a_line_kept", "hookSpecificOutput\rlumo-live-auto-pick\n",
                       "hookSpecificOutput\rlumo-live-auto-pick"},
        EnvelopeChoice{"markers_on_separate_lines", "hookSpecificOutput\nlumo-live-auto-pick\n",
                       std::nullopt},
        EnvelopeChoice{"marker_with_other_capitals", "HookSpecificOutput lumo-live-auto-pick\n",
                       std::nullopt}),
    [](const testing::TestParamInfo<EnvelopeChoice>& info) { return info.param.name; });

}  // namespace
}  // namespace auto_pick

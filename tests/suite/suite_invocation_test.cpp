// What each child of the suite sees of its invocation: its arguments, its
// input, its environment and its home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/system/process_id.hpp"
#include "tests/support/live_record.hpp"
#include "tests/support/suite_run.hpp"

namespace {

using namespace suite_run;

// ---------------------------------------------------------------------------
// Small helpers

using scripted_zarn::Environment;

// The test builds each child's expected environment on this one, since the suite passes it on with
// a few changes.
Environment own_environment() {
  return scripted_zarn::environment_of(platform_support::environment_assignments());
}

// Names whose values differ between two environments, for a readable failure.
std::string env_difference(const Environment& actual, const Environment& expected) {
  // Names of both maps, so a variable missing from either side is reported too. Equal maps give an
  // empty string.
  std::set<std::string> names;
  for (const auto& [name, value] : actual) names.insert(name);
  for (const auto& [name, value] : expected) names.insert(name);
  std::string difference;
  for (const std::string& name : names) {
    const auto a = actual.find(name);
    const auto e = expected.find(name);
    // The quotes keep an empty value, shown as "", apart from a variable that is not set at all.
    const std::string shown_a = a == actual.end() ? "<absent>" : "\"" + a->second + "\"";
    const std::string shown_e = e == expected.end() ? "<absent>" : "\"" + e->second + "\"";
    if (shown_a != shown_e) {
      difference.append(name).append(": got ").append(shown_a);
      difference.append(", want ").append(shown_e).append("\n");
    }
  }
  return difference;
}

// ---------------------------------------------------------------------------
// What the child sees

std::string tree_line_for(std::string_view info_json) {
  // Directories are listed as "d", files as "f" with their size in bytes: an info.json of 120
  // bytes gives a line ending in "/info.json 120".
  const std::string record = concat({"zarnery/", auto_pick::CLEAR_RECORD_ID});
  return concat({"d zarnery\n", "d ", record, "\n", "f ", record, "/info.json ",
                 std::to_string(info_json.size()), "\n", "f ", record, "/ready 0\n"});
}

TEST(SuiteInvocation, EachChildSeesExactlyItsArgumentsInputEnvironmentAndHome) {
  const Sandbox sandbox;
  sandbox.script("startup", {kEnvelope + "\n", ""});

  Environment suite_env = own_environment();
  // An entry without a value takes the variable out, as the sandbox does for the suite.
  for (const auto& [name, value] : sandbox.suite_environment()) {
    if (value) {
      suite_env[name] = *value;
    } else {
      suite_env.erase(name);
    }
  }
  const testkit::CapturedRun run = sandbox.run_suite();
  expect_outcome(sandbox, run, passing_but());

  const std::vector<scripted_zarn::Record> children = sandbox.children();
  ASSERT_EQ(children.size(), std::size(auto_pick::CASE_NAMES));
  // Startup and handoff share one input, so the environment checked below is what tells them
  // apart.
  const std::map<std::string, std::string> payloads = {{"startup", kStartupPayload},
                                                       {"velmor", kVelmorPayload},
                                                       {"handoff", kStartupPayload},
                                                       {"clear", kClearPayload}};
  std::set<std::string> homes;
  for (const scripted_zarn::Record& child : children) {
    SCOPED_TRACE(child.situation);
    EXPECT_EQ(child.argv, std::vector<std::string>{"plugin-session-start"});
    EXPECT_EQ(child.input, payloads.at(child.situation));
    EXPECT_EQ(child.cwd, testkit::path_text(sandbox.cwd()));
    // One process started all the children, and it is not this one.
    EXPECT_EQ(child.ppid, children.front().ppid);
    EXPECT_NE(child.ppid, std::to_string(testkit::own_process_id()));

    // A child without LUMO_HOME gets an empty text here, so the checks below fail with a message
    // instead of at() throwing.
    const std::string home = child.env.count("LUMO_HOME") ? child.env.at("LUMO_HOME") : "";
    EXPECT_EQ(testkit::path_from_text(home).parent_path(), sandbox.tmp());
    EXPECT_TRUE(platform_support::is_temp_home_name(
        testkit::path_text(testkit::path_from_text(home).filename())))
        << home;
    homes.insert(home);

    // Order matters: the scrub comes after the suite's own settings, and the per-case variables
    // come after the scrub, so they are expected even if the scrub list names them.
    Environment expected = suite_env;
    expected["LUMO_HOME"] = expected["HOME"] = expected["USERPROFILE"] = home;
    for (std::string_view name : SCRUBBED_VARIABLES) expected.erase(std::string(name));
    if (child.situation == "handoff") expected["ZARN_HANDOFF_CHILD"] = "1";
    if (child.situation == "clear") {
      expected["ZARN_SESSION_ID"] = kNil;
      expected["LUMO_TRAMPOLINE_GUARD"] = "1";
    }
    EXPECT_EQ(env_difference(child.env, expected), "");

    if (child.situation != "clear") {
      EXPECT_EQ(child.home_tree, "");
      EXPECT_FALSE(child.info_json.has_value());
      continue;
    }
    // The record is rebuilt with the child's own parent id, so it must name the process that
    // started the child. The two ids are passed with their JSON quotes on.
    const std::string info = test_support::live_record_json(
        concat({"\"", auto_pick::CLEAR_RECORD_ID, "\""}), concat({"\"", kNil, "\""}), child.ppid);
    EXPECT_EQ(child.info_json.value_or("<missing>"), info);
    EXPECT_EQ(child.home_tree, tree_line_for(info));
  }
  // Two children that shared a home would leave this set one short.
  EXPECT_EQ(homes.size(), std::size(auto_pick::CASE_NAMES));
}

}  // namespace

// The diagnostic form and the names of a POSIX exit status.
#include "testkit/process/exit_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace testkit {
namespace {

// A signal's diagnostic name is the system's name for it; a number that the
// system does not name (real-time signals, numbers beyond the last signal)
// shows alone. Where the testkit names signals from a table of its own
// (TESTKIT_OWN_SIGNAL_NAMES), that table must agree with glibc's names for
// every signal.
TEST(ExitStatusTest, SignalsAreNamedAsTheSystemNamesThem) {
  const std::pair<int, std::string_view> names[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGABRT, "SIGABRT"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGPIPE, "SIGPIPE"},
      {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"}};
  for (const auto& [signal, name] : names) {
    EXPECT_EQ(to_string(ExitStatus::signaled(signal)),
              "ExitStatus(signal=" + std::to_string(signal) + " " + std::string(name) + ")");
    EXPECT_EQ(end_name(ExitStatus::signaled(signal)), name);
  }
  for (int signal = 1; signal <= NSIG; ++signal) {
    EXPECT_THAT(to_string(ExitStatus::signaled(signal)),
                testing::MatchesRegex("ExitStatus\\(signal=" + std::to_string(signal) +
                                      "( SIG[A-Z0-9]+)?\\)"));
  }
  EXPECT_EQ(end_name(ExitStatus::exited(0)), "");
  EXPECT_EQ(end_name(ExitStatus::exited(139)), "");
#if defined(TESTKIT_OWN_SIGNAL_NAMES) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  for (int signal = 1; signal < NSIG; ++signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    const std::string name = abbrev != nullptr ? std::string(" SIG") + abbrev : std::string();
    EXPECT_EQ(to_string(ExitStatus::signaled(signal)),
              "ExitStatus(signal=" + std::to_string(signal) + name + ")");
  }
#endif
}

}  // namespace
}  // namespace testkit

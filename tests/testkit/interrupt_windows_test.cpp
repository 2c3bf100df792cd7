// Console events on Windows: never from the child, and during a run an
// interrupt that ends the job and deletes the home.
#include "testkit/process/internal/interrupt_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "testkit/process/command.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/path_text.hpp"
#include "testkit/system/temp_dir.hpp"
#include "tests/support/windows_child_run.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

using test_support::child;
using test_support::has_ended;

int console_events = 0;

BOOL WINAPI count_console_event(DWORD /*event*/) {
  ++console_events;
  return TRUE;
}

// On POSIX the child's process group keeps its signals from the suite; on
// Windows the child has no console to send events to.
TEST(InterruptWindowsTest, ConsoleEventsOfTheChildNeverReachThisProcess) {
  ASSERT_NE(::SetConsoleCtrlHandler(&count_console_event, TRUE), 0);
  const CapturedRun run = child("console-break").run();
  ::Sleep(100);
  ::SetConsoleCtrlHandler(&count_console_event, FALSE);
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(console_events, 0) << run.out;
}

// Ctrl-C, Ctrl-Break or the console's close during a run: the child's job
// is ended at once (the sleeper would hold the run for ten minutes), the case
// unwinds so that its temporary home is deleted, and the process ends as the
// system's default handler ends it. No console can send the events here
// (wine without a terminal has none), so the child hands them to its handler.
TEST(InterruptWindowsTest, ConsoleEventDuringARunEndsTheJobDeletesTheHomeAndEndsTheProcess) {
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    SCOPED_TRACE("console event " + std::to_string(event));
    const TempDir markers = TempDir::create();
    const CapturedRun run =
        child("interrupted-run").arg(path_text(markers.path())).arg(std::to_string(event)).run();
    EXPECT_EQ(run.status, ExitStatus::exited(0xC000013AU)) << run.out << run.err;
    const std::string_view out = run.out.view();
    ASSERT_TRUE(out.ends_with('\n')) << out;
    const fs::path home = path_from_text(out.substr(0, out.size() - 1));
    EXPECT_TRUE(home.is_absolute()) << out;
    EXPECT_FALSE(fs::exists(home)) << "the home " << out << " outlived the interrupt";
    EXPECT_TRUE(has_ended(read_file(markers.path() / "sleeper")));
  }
}

// Without a guard there is nothing to clean up: the event goes on to the
// system's default handler, which ends the process at once.
TEST(InterruptWindowsTest, ConsoleEventOutsideAnyRunIsHandedOn) {
  EXPECT_FALSE(detail::handle_console_event(CTRL_C_EVENT));
}

}  // namespace
}  // namespace testkit

// What the case runner relies on of how GoogleTest records and shows a
// failure, kept in one place. Only public GoogleTest interfaces are used; the
// layouts below are checked against GoogleTest's own printer and reporters by
// the project's tests (verified with GoogleTest 1.12.1, Debian 12).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testkit::gtest {

// Records a fatal failure of the running test at `file`:`line`, exactly as
// GTEST_FAIL_AT does: GoogleTest's record carries its own short text
// ("Failed") plus whatever it appends to every failure (scoped traces, a
// stack trace, a line end in some releases). The runner keeps the case's text
// itself, so that hundreds of megabytes are never copied through GoogleTest.
void record_fatal_failure_at(const char* file, int line);

// What GoogleTest appended to the short text of a failure recorded above;
// `text` is the part's message() or summary().
std::string_view appended_by_gtest(std::string_view text) noexcept;

// A failure's location as GoogleTest's console shows it ("file:line:") and as
// its reports do ("file:line"); "unknown file" when there is none.
std::string console_location(const char* file, int line);
std::string report_location(const char* file, int line);

// The word GoogleTest's console puts after the location, with its line end.
std::string_view console_kind(testing::TestPartResult::Type type) noexcept;

}  // namespace testkit::gtest

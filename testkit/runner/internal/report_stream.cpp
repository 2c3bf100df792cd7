/*
 * Turns GoogleTest's millisecond counts into the texts for durations and timestamps;
 * calendar_time() splits a count into the fields that date_and_time() prints.
 */
#include "testkit/runner/internal/report_stream.hpp"

#include <ctime>
#include <optional>
#include <sstream>
#include <string>

namespace testkit::detail {

std::string seconds(testing::TimeInMillis ms) {
  std::ostringstream text;
  // The stream's default precision keeps six significant digits: 1234567 ms becomes "1234.57".
  text << static_cast<double>(ms) * 1e-3;
  return text.str();
}

std::string two_digits(int value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

std::string date_and_time(const std::tm& time) {
  // tm_year counts from 1900 and tm_mon from 0.
  return std::to_string(time.tm_year + 1900) + "-" + two_digits(time.tm_mon + 1) + "-" +
         two_digits(time.tm_mday) + "T" + two_digits(time.tm_hour) + ":" + two_digits(time.tm_min) +
         ":" + two_digits(time.tm_sec);
}

std::optional<std::tm> calendar_time(testing::TimeInMillis ms, bool local) {
  // Drops the milliseconds: 1999 becomes 1.
  const auto whole = static_cast<std::time_t>(ms / 1000);
  std::tm time{};
#ifdef _WIN32
  // Zero means success here, a non-null pointer in the POSIX branch.
  const bool converted = (local ? ::localtime_s(&time, &whole) : ::gmtime_s(&time, &whole)) == 0;
#else
  const bool converted =
      (local ? ::localtime_r(&whole, &time) : ::gmtime_r(&whole, &time)) != nullptr;
#endif
  if (!converted) return std::nullopt;
  return time;
}

}  // namespace testkit::detail

// What the report formats share: GoogleTest's values as its reports write
// them, and a report written piece by piece to its sink, never held whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/runner/report_format.hpp"
#include "testkit/system/output_file.hpp"
#include "testkit/text/text.hpp"

namespace testkit::detail {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// A duration in seconds, as GoogleTest writes it ("0.012").
std::string seconds(testing::TimeInMillis ms);
// `value`, 0 to 99, in two digits: "07".
std::string two_digits(int value);
// "2024-05-01T12:34:56".
std::string date_and_time(const std::tm& time);
// The calendar time of `ms` after the epoch, local or in UTC.
std::optional<std::tm> calendar_time(testing::TimeInMillis ms, bool local);

// The text gathered before it goes to the sink, and the piece of a long text
// escaped at a time: a report of any size takes this much memory beyond the
// texts it shows.
inline constexpr std::size_t kPiece = std::size_t{64} << 10;

class ReportStream {
 public:
  explicit ReportStream(OutputSink& sink) : sink_(sink) { out_.reserve(2 * kPiece); }
  ReportStream(const ReportStream&) = delete;
  ReportStream& operator=(const ReportStream&) = delete;
  ~ReportStream() = default;

  void raw(std::string_view text) {
    out_ += text;
    flush_if_full();
  }
  // `text`, decoded once, escaped by `append` a piece at a time; a piece ends
  // at the start of a character.
  void escaped(std::string_view text, void (*append)(std::string&, std::string_view)) {
    const DecodedText decoded = decode_utf8_lossy(text);
    std::string_view rest = decoded.view();
    while (!rest.empty()) {
      std::size_t size = std::min(rest.size(), kPiece);
      while (size < rest.size() && (static_cast<unsigned char>(rest[size]) & 0xC0U) == 0x80U) {
        ++size;
      }
      append(out_, rest.substr(0, size));
      rest.remove_prefix(size);
      flush_if_full();
    }
  }
  void finish() {
    sink_.write(out_);
    out_.clear();
  }

 private:
  void flush_if_full() {
    if (out_.size() >= kPiece) finish();
  }

  OutputSink& sink_;
  std::string out_;
};

// The listed tests, one group per run of tests of the same suite.
template <class Group>
void for_each_suite(const std::vector<ListedTest>& tests, Group group) {
  for (std::size_t begin = 0; begin < tests.size();) {
    std::size_t end = begin + 1;
    while (end < tests.size() && tests[end].suite == tests[begin].suite) ++end;
    group(tests[begin].suite, begin, end);
    begin = end;
  }
}

// A format whose renderer, made of the failure texts and the sink, writes a
// run's whole report.
template <class Renderer>
class RenderedFormat : public ReportFormat {
 public:
  void write_run(OutputSink& sink, const testing::UnitTest& unit_test,
                 const FailureTexts& texts) const final {
    Renderer writer(texts, sink);
    writer.unit_test(unit_test);
    writer.finish();
  }
};

}  // namespace testkit::detail

// The texts of the failures that the case runner reported, kept beside
// GoogleTest's own records of them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace testkit {

// A failure as shown: the case's text, then what GoogleTest appended to its
// record. For a failure that GoogleTest recorded alone (an exception that is
// not a std::exception, say) the text is GoogleTest's own.
struct ShownFailure {
  std::string_view text;
  std::string_view appended;
};

// GoogleTest holds only a short stand-in for a case's failure (see
// gtest_failure.hpp); the printers and reports look the real text up here by
// the test and the index of the failure among the test's parts. GoogleTest
// runs its tests and calls its listeners on one thread, so this needs no lock.
class FailureTexts {
 public:
  // Keeps `text` for the failure that is about to become part `part` of the
  // running test.
  void add(const testing::TestInfo& test, int part, std::string text);

  ShownFailure message(const testing::TestInfo* test, int part,
                       const testing::TestPartResult& result) const noexcept;
  ShownFailure summary(const testing::TestInfo* test, int part,
                       const testing::TestPartResult& result) const noexcept;

  void forget(const testing::TestInfo& test);
  void clear() noexcept { texts_.clear(); }

 private:
  const std::string* find(const testing::TestInfo* test, int part) const noexcept;

  std::map<std::pair<const testing::TestInfo*, int>, std::string> texts_;
};

}  // namespace testkit

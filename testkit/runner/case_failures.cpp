/*
 * Pairs each failure that GoogleTest recorded with the full text kept for it, keyed by test
 * address and part index. A stored text is shown with what GoogleTest appended to its record;
 * without one, the record is shown whole. The returned views own nothing, so use them before the
 * entry is replaced, forgotten or cleared.
 */
#include "testkit/runner/case_failures.hpp"

#include <limits>

#include "testkit/runner/gtest_failure.hpp"

namespace testkit {

void FailureTexts::add(const testing::TestInfo& test, int part, std::string text) {
  texts_.insert_or_assign({&test, part}, std::move(text));
}

const std::string* FailureTexts::find(const testing::TestInfo* test, int part) const noexcept {
  const auto found = texts_.find({test, part});
  return found == texts_.end() ? nullptr : &found->second;
}

ShownFailure FailureTexts::message(const testing::TestInfo* test, int part,
                                   const testing::TestPartResult& result) const noexcept {
  const std::string* text = find(test, part);
  if (text == nullptr) return {result.message(), {}};
  return {*text, gtest::appended_by_gtest(result.message())};
}

ShownFailure FailureTexts::summary(const testing::TestInfo* test, int part,
                                   const testing::TestPartResult& result) const noexcept {
  const std::string* text = find(test, part);
  if (text == nullptr) return {result.summary(), {}};
  return {*text, gtest::appended_by_gtest(result.summary())};
}

void FailureTexts::forget(const testing::TestInfo& test) {
  // Keys sort by test address, then part, so this range is exactly one test's entries.
  texts_.erase(texts_.lower_bound({&test, 0}),
               texts_.upper_bound({&test, std::numeric_limits<int>::max()}));
}

}  // namespace testkit

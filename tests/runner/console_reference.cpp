// A few cases that fail with chosen texts, built into two programs: one runs
// them through the case runner (REFERENCE_WITH_CASE_RUNNER), the other
// reports the very same failures, at the same places, through a plain
// GoogleTest assertion with GoogleTest's own printer and reporters. What the
// two print and report must agree (case_runner_test.cpp).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testkit/runner/case_runner.hpp"
#include "testkit/system/standard_streams.hpp"

namespace {

const std::string kLines = "expected a line; got stdout:\nfirst\n\tindented\n\nlast line";
const std::string kLineEnd = "ends in a line feed\n";
const std::string kNul = std::string("before\0after", 12);
const std::string kMarkup = "<tag attr=\"v\">&amp; 'quoted' ]]> done</tag>";
const std::string kUtf8 = "caf\xC3\xA9 \xE2\x9C\x93 \xEF\xBF\xBD";

const std::string kLogicError = "a standard exception that is no runtime_error";

struct Reference {
  const char* name;
  int line;
  const std::string* failure;  // nullptr: the case passes
};

// Sorted by name, as the case runner wants its list.
constexpr int kFirstLine = __LINE__ + 2;
const Reference kReferences[] = {
    {"DISABLED_passes", kFirstLine, nullptr},
    {"fails_with_a_line_end", kFirstLine + 1, &kLineEnd},
    {"fails_with_a_logic_error", kFirstLine + 2, &kLogicError},
    {"fails_with_lines", kFirstLine + 3, &kLines},
    {"fails_with_markup", kFirstLine + 4, &kMarkup},
    {"fails_with_nul", kFirstLine + 5, &kNul},
    {"fails_with_utf8", kFirstLine + 6, &kUtf8},
    {"passes", kFirstLine + 7, nullptr},
};

}  // namespace

#ifdef REFERENCE_WITH_CASE_RUNNER

namespace {

template <int index>
void reference_case() {
  const std::string* failure = kReferences[index].failure;
  if (failure == &kLogicError) throw std::logic_error(*failure);
  if (failure != nullptr) throw testkit::CaseFailure(std::string(*failure));
}

template <int index>
testkit::Case entry() {
  return {kReferences[index].name, __FILE__, kReferences[index].line, &reference_case<index>};
}

const testkit::Case kCases[] = {entry<0>(), entry<1>(), entry<2>(), entry<3>(),
                                entry<4>(), entry<5>(), entry<6>(), entry<7>()};

}  // namespace

int main(int argc, char** argv) { return testkit::run_cases(argc, argv, "reference", kCases); }

#else

namespace {

// The failure reported the way GoogleTest's own assertions report theirs,
// without the word that GTEST_FAIL_AT puts in front of the text.
class ReferenceTest : public testing::Test {
 public:
  explicit ReferenceTest(const Reference& reference) : reference_(reference) {}
  void TestBody() override {
    if (reference_.failure == nullptr) return;
    GTEST_MESSAGE_AT_(__FILE__, reference_.line, "", testing::TestPartResult::kFatalFailure)
        << *reference_.failure;
  }

 private:
  const Reference& reference_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the case runner does: no carriage returns added on Windows.
  testkit::binary_standard_streams();
  testing::InitGoogleTest(&argc, argv);
  for (const Reference& reference : kReferences) {
    testing::RegisterTest(
        "reference", reference.name, nullptr, nullptr, __FILE__, reference.line,
        [&reference]() -> testing::Test* { return new ReferenceTest(reference); });
  }
  return RUN_ALL_TESTS();
}

#endif

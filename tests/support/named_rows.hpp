// Test support: the rows of a parameterised test's table carry a name, which
// stands for the row in the test's name and in GoogleTest's listings and
// failure reports, in place of a dump of the row's bytes. A test file brings
// PrintTo into the namespace of its rows (using test_support::PrintTo), where
// GoogleTest looks for it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace test_support {

template <typename Row>
concept NamedRow = requires(const Row& row) {
  std::string(row.name);
};

template <NamedRow Row>
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P.
template <NamedRow Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
  return std::string(info.param.name);
}

}  // namespace test_support

#include "testkit/runner/report_format.hpp"

#include <array>
#include <string>
#include <string_view>

namespace testkit {

// Each format's file defines its own.
const ReportFormat& xml_report_format();
const ReportFormat& json_report_format();

namespace {

// The formats, in the order that a message names them.
std::array<const ReportFormat*, 2> formats() {
  return {&xml_report_format(), &json_report_format()};
}

}  // namespace

const ReportFormat* report_format(std::string_view name) noexcept {
  for (const ReportFormat* format : formats()) {
    if (format->name() == name) return format;
  }
  return nullptr;
}

std::string report_format_names() {
  const auto all = formats();
  std::string names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) names += i + 1 == all.size() ? " or " : ", ";
    names += all[i]->name();
  }
  return names;
}

}  // namespace testkit

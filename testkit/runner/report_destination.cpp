#include "testkit/runner/report_destination.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "testkit/runner/report_format.hpp"
#include "testkit/system/output_file.hpp"
#include "testkit/system/path_text.hpp"

namespace testkit {
namespace {

std::filesystem::path numbered_file(const std::filesystem::path& directory,
                                    std::string_view program_name, std::string_view extension) {
  for (unsigned number = 0;; ++number) {
    std::string name(program_name);
    if (number > 0) name.append("_").append(std::to_string(number));
    name.append(".").append(extension);
    std::filesystem::path candidate = directory / name;
    std::error_code error;
    const bool taken = std::filesystem::exists(candidate, error);
    // A folder that is missing yet is made with the report.
    if (error && error != std::errc::no_such_file_or_directory) {
      throw std::system_error(error, "cannot examine " + path_text(candidate));
    }
    if (!taken) return candidate;
  }
}

}  // namespace

std::optional<ReportTarget> report_target(std::string_view output,
                                          const std::filesystem::path& working_dir,
                                          std::string_view program_name) {
  if (output.empty()) return std::nullopt;
  const std::size_t colon = output.find(':');
  const std::string_view format = output.substr(0, colon);
  ReportTarget target{report_format(format), {}};
  if (target.format == nullptr) {
    throw std::invalid_argument("unknown report format in --gtest_output=" + std::string(output) +
                                " (use " + report_format_names() + ")");
  }
  if (colon == std::string_view::npos) {
    target.path = working_dir / ("test_detail." + std::string(format));
    return target;
  }
  const std::string_view path = output.substr(colon + 1);
  const std::filesystem::path named = working_dir / path;  // an absolute path replaces the base
  if (path.empty() || path.back() == '/') {
    target.path = numbered_file(named, program_name, format);
  } else {
    target.path = named;
  }
  return target;
}

void write_report(const ReportTarget& target, const std::function<void(OutputSink&)>& produce) {
  // A report cut short (a full disk) must never stand where a CI server looks
  // for one, nor replace a whole one; and a device, a link or a pipe named as
  // the target must stay what it is.
  write_output_file(target.path, produce);
}

}  // namespace testkit

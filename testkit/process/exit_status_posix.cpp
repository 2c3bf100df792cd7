/*
 * Puts an exit status into words on POSIX: to_string() takes the name from end_name(), which puts
 * SIG before what signal_name() finds.
 */
#include <string>
#include <string_view>

#include "testkit/process/exit_status.hpp"
#include "testkit/process/internal/status_names.hpp"

namespace testkit {

std::string end_name(const ExitStatus& status) {
  if (!ended_abnormally(status)) return {};
  const std::string_view name = detail::signal_name(status.signal());
  return name.empty() ? std::string() : "SIG" + std::string(name);
}

std::string to_string(const ExitStatus& status) {
  if (!ended_abnormally(status)) return "ExitStatus(code=" + std::to_string(status.code()) + ")";
  const std::string name = end_name(status);
  // The blank goes with the name, so signal 40 without a name gives "ExitStatus(signal=40)".
  return "ExitStatus(signal=" + std::to_string(status.signal()) + (name.empty() ? "" : " ") + name +
         ")";
}

std::string death_words(const ExitStatus& /*status*/) { return "died by a signal"; }

}  // namespace testkit

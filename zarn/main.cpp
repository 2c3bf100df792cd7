// Entry point of the zarn command line.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zarn/session_start.hpp"

namespace {

constexpr std::string_view kUsage = "usage: zarn plugin-session-start < hook-event.json\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void dispatch(std::span<char* const> args) {
  if (args.size() < 2) throw UsageError("missing command");
  const std::string_view command = args[1];
  if (command != "plugin-session-start") {
    throw UsageError("unknown command \"" + std::string(command) + "\"");
  }
  if (args.size() > 2) throw UsageError("plugin-session-start takes no arguments");
  zarn::run_session_start(std::cin, std::cout, zarn::Environment::from_process());
}

// The streams carry bytes: on Windows the C runtime opens them in text mode,
// which writes "\r\n" for each "\n" and takes a Ctrl-Z byte in the input for
// its end.
void use_binary_streams() {
#ifdef _WIN32
  for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  use_binary_streams();
  try {
    dispatch(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "zarn: " << e.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zarn plugin-session-start: " << e.what() << '\n';
    return 1;
  }
}

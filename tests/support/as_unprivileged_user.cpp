// Runs a program as the unprivileged user (unprivileged.hpp), for a test that
// runs as root and starts a program that must meet file permissions.
// Usage: as_unprivileged_user PROGRAM [ARGUMENT...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/unprivileged.hpp"

namespace {

void run_unprivileged(char** argv) {
  if (argv[0] == nullptr)
    throw std::invalid_argument("usage: as_unprivileged_user PROGRAM [ARGUMENT...]");
  const std::optional<test_support::User> user = test_support::unprivileged_user();
  if (!user) throw std::runtime_error("this system has no user \"nobody\"");
  test_support::become(*user);
  ::execv(argv[0], argv);
  throw std::system_error(errno, std::generic_category(), std::string("cannot run ") + argv[0]);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  try {
    run_unprivileged(argv + 1);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "as_unprivileged_user: %s\n", error.what());
  }
  return 125;
}

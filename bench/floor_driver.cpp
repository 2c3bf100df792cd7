/* The floor for the suite's cost: a minimal driver with no threads that runs a
 * program with piped standard streams, feeds it its input and drains both
 * outputs with poll(), then reaps it.
 *
 *   floor_driver suite ZARN   run ZARN plugin-session-start once a case with
 *                             the suite's payloads and settings, each in
 *                             a fresh empty home as the hook expects
 *   floor_driver drain PROG [ARG...]   run PROG once, discarding its output
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "tests/auto_pick_integration.hpp"

extern char** environ;

static void die(const char* what) {
  perror(what);
  exit(2);
}

static int run(char* const argv[], char* const envp[], const char* input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) die("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, NULL, argv, envp);
  if (rc != 0) {
    errno = rc;
    die("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);

  size_t left = input ? strlen(input) : 0;
  if (left > 0 && write(in[1], input, left) < 0 && errno != EPIPE) die("write");
  close(in[1]);

  static char buffer[1 << 16];
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) die("waitpid");
  return status;
}

/* The suite's environment for the child: this one with the home variables set
 * and the scrubbed ones removed, plus the case's own settings. The text of
 * each entry lives as long as the process: the driver runs one child a case. */
static char** child_env(const char* home, const char* const extra[]) {
  static const std::string_view homes[] = {"LUMO_HOME", "HOME", "USERPROFILE"};
  const auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  const auto dropped = [&](std::string_view entry) {
    for (std::string_view name : homes) {
      if (named(entry, name)) return true;
    }
    for (std::string_view name : auto_pick::SCRUBBED_VARIABLES) {
      if (named(entry, name)) return true;
    }
    /* Set by the clear case alone. */
    return named(entry, "ZARN_SESSION_ID");
  };
  size_t count = 0;
  while (environ[count]) ++count;
  char** env = static_cast<char**>(calloc(count + 16, sizeof(char*)));
  if (!env) die("calloc");
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!dropped(environ[i])) env[n++] = environ[i];
  }
  for (std::string_view name : homes) {
    const size_t size = name.size() + 1 + strlen(home) + 1;
    char* entry = static_cast<char*>(malloc(size));
    if (!entry) die("malloc");
    snprintf(entry, size, "%.*s=%s", static_cast<int>(name.size()), name.data(), home);
    env[n++] = entry;
  }
  for (size_t e = 0; extra[e]; ++e) env[n++] = const_cast<char*>(extra[e]);
  env[n] = nullptr;
  return env;
}

static int suite(const char* zarn) {
  static const std::string startup(auto_pick::STARTUP_PAYLOAD);
  static const std::string velmor(auto_pick::WRAPPER_PAYLOAD);
  static const std::string clear = auto_pick::clear_payload(auto_pick::NIL_SESSION_ID);
  static const std::string session = "ZARN_SESSION_ID=" + std::string(auto_pick::NIL_SESSION_ID);
  static const char* const none[] = {nullptr};
  static const char* const handoff[] = {"ZARN_HANDOFF_CHILD=1", nullptr};
  static const char* const cleared[] = {session.c_str(), "LUMO_TRAMPOLINE_GUARD=1", nullptr};
  const char* inputs[] = {startup.c_str(), velmor.c_str(), startup.c_str(), clear.c_str()};
  const char* const* settings[] = {none, none, handoff, cleared};
  const char* tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  char command[] = "plugin-session-start";
  char* argv[] = {const_cast<char*>(zarn), command, nullptr};
  for (int i = 0; i < 4; ++i) {
    char home[4096];
    snprintf(home, sizeof home, "%s/.tmpXXXXXX", tmp);
    if (!mkdtemp(home)) die("mkdtemp");
    run(argv, child_env(home, settings[i]), inputs[i]);
    rmdir(home);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "suite") == 0) return suite(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "drain") == 0) {
    int status = run(argv + 2, environ, NULL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  fprintf(stderr, "usage: floor_driver suite ZARN | floor_driver drain PROG [ARG...]\n");
  return 2;
}

/* The floor for the suite's cost: a minimal driver with no threads that runs a
 * program with piped standard streams, feeds it its input and drains both
 * outputs with poll(), then reaps it.
 *
 *   floor_driver suite ZARN   run ZARN plugin-session-start four times with
 *                             the suite's four payloads and settings, each in
 *                             a fresh empty home as the hook expects
 *   floor_driver drain PROG [ARG...]   run PROG once, discarding its output
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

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
 * and the scrubbed ones removed, plus the case's own settings. */
static char** child_env(const char* home, const char* const extra[]) {
  static const char* scrubbed[] = {"LUMO_HOME=", "HOME=", "USERPROFILE=", "ZARN_HANDOFF_CHILD=",
                                   "LUMO_TRAMPOLINE_GUARD=", "ZARN_ECHO_COMMUNE=",
                                   "ZARN_SKIP_RESUME=", "CLAUDE_CODE_TEAM_NAME=",
                                   "ZARN_SESSION_ID="};
  size_t count = 0;
  while (environ[count]) ++count;
  char** env = calloc(count + 16, sizeof(char*));
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    int drop = 0;
    for (size_t s = 0; s < sizeof scrubbed / sizeof *scrubbed; ++s)
      if (strncmp(environ[i], scrubbed[s], strlen(scrubbed[s])) == 0) drop = 1;
    if (!drop) env[n++] = environ[i];
  }
  static const char* homes[] = {"LUMO_HOME=", "HOME=", "USERPROFILE="};
  for (size_t h = 0; h < 3; ++h) {
    char* entry = malloc(strlen(homes[h]) + strlen(home) + 1);
    strcpy(entry, homes[h]);
    strcat(entry, home);
    env[n++] = entry;
  }
  for (size_t e = 0; extra[e]; ++e) env[n++] = (char*)extra[e];
  env[n] = NULL;
  return env;
}

static int suite(const char* zarn) {
  static const char* startup =
      "{\"source\":\"startup\",\"session_id\":\"00000000-0000-4000-8000-000000000000\"}";
  static const char* velmor =
      "{\"source\":\"startup\",\"agent_type\":\"velmor\",\"session_id\":\"00000000-0000-4000-8000-"
      "000000000000\"}";
  static const char* clear =
      "{\"source\":\"clear\",\"session_id\":\"00000000-0000-4000-8000-000000000000\"}";
  static const char* none[] = {NULL};
  static const char* handoff[] = {"ZARN_HANDOFF_CHILD=1", NULL};
  static const char* cleared[] = {"ZARN_SESSION_ID=00000000-0000-4000-8000-000000000000",
                                  "LUMO_TRAMPOLINE_GUARD=1", NULL};
  const char* inputs[] = {startup, velmor, startup, clear};
  const char* const* settings[] = {none, none, handoff, cleared};
  const char* tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  char* argv[] = {(char*)zarn, "plugin-session-start", NULL};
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

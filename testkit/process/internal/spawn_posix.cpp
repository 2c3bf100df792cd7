// Starting a child with posix_spawn(): its argument vector, its environment
// block, the file actions that give it its standard streams, and the
// attributes that give it clean signal state and a session of its own.
#include "testkit/process/internal/spawn_posix.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "testkit/process/internal/start_failure_posix.hpp"

extern char** environ;

namespace testkit::detail {
namespace {

void check_prepared(int rc) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot prepare child");
}

// The child's environment: this process's variables as they are now, with the
// command's overrides applied. This process's own environment is not touched.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const Command& command) {
    const auto& overrides = command.env_overrides();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view assignment(*entry);
      const auto equals = assignment.find('=');
      const std::string_view name = assignment.substr(0, equals);
      if (overrides.find(name) == overrides.end()) entries_.emplace_back(assignment);
    }
    for (const auto& [name, value] : overrides) {
      if (value) entries_.push_back(name + "=" + *value);
    }
    pointers_.reserve(entries_.size() + 1);
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }

  char** get() noexcept { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

class ArgumentVector {
 public:
  explicit ArgumentVector(const Command& command)
      : program_(command.program().native()), args_(command.args()) {
    pointers_.push_back(program_.data());
    for (auto& arg : args_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
  }

  char** get() noexcept { return pointers_.data(); }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

// Owns one of the objects that posix_spawn() takes, from its init to its
// destroy call.
template <class T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { check_prepared(init(&object_)); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() { destroy(&object_); }

  T* get() noexcept { return &object_; }

 private:
  T object_;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

void give_standard_streams(SpawnActions& actions, const ChildStdio& stdio) {
  check_prepared(::posix_spawn_file_actions_adddup2(actions.get(), stdio.in, STDIN_FILENO));
  check_prepared(::posix_spawn_file_actions_adddup2(actions.get(), stdio.out, STDOUT_FILENO));
  check_prepared(::posix_spawn_file_actions_adddup2(actions.get(), stdio.err, STDERR_FILENO));
}

// Where the child is placed: a new session, which it leads together with a
// new process group, so that it has no controlling terminal and cannot make
// itself the terminal's foreground group and take the user's Ctrl-C. A hook
// is run with pipes, not a terminal, so it loses nothing by it. Where
// posix_spawn() cannot start a session, a new process group alone.
short new_session_or_group(SpawnAttributes& attributes) {
#ifdef POSIX_SPAWN_SETSID
  (void)attributes;
  return POSIX_SPAWN_SETSID;
#else
  check_prepared(::posix_spawnattr_setpgroup(attributes.get(), 0));
  return POSIX_SPAWN_SETPGROUP;
#endif
}

// Default dispositions and an empty signal mask, whatever this process blocks
// or ignores; and a session and process group led by the child.
void give_clean_start(SpawnAttributes& attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check_prepared(::posix_spawnattr_setsigmask(attributes.get(), &none));
  check_prepared(::posix_spawnattr_setsigdefault(attributes.get(), &all));
  const short placement = new_session_or_group(attributes);
  check_prepared(::posix_spawnattr_setflags(
      attributes.get(),
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | placement)));
}

}  // namespace

pid_t spawn_group_leader(const Command& command, const ChildStdio& stdio) {
  SpawnActions actions;
  give_standard_streams(actions, stdio);
  SpawnAttributes attributes;
  give_clean_start(attributes);
  check_prepared(keep_other_descriptors(actions.get(), attributes.get()));
  EnvironmentBlock environment(command);
  ArgumentVector argv(command);

  pid_t pid = -1;
  // glibc reports a failed exec (a file that is not executable, say) here, as
  // an error of the spawn rather than as an exit status of the child.
  if (const int rc = ::posix_spawn(&pid, command.program().c_str(), actions.get(), attributes.get(),
                                   argv.get(), environment.get());
      rc != 0) {
    throw_start_failure(command.program(), rc);
  }
  return pid;
}

}  // namespace testkit::detail

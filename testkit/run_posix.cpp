// Running a Command on POSIX: posix_spawn() with three pipes, and one poll()
// loop on the caller's thread that feeds standard input and drains both
// outputs at once, so neither side can stall on a full pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "testkit/command.hpp"
#include "testkit/unique_fd_posix.hpp"

extern char** environ;

namespace testkit {
namespace {

[[noreturn]] void throw_os_error(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec on both ends: the child gets only what the spawn actions
// duplicate onto 0, 1 and 2.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "cannot create pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Larger pipes mean fewer wake-ups and system calls for a child that writes a
// lot; the kernel may refuse, and then the default size serves.
constexpr std::size_t kPipeSize = std::size_t{1} << 20;

void enlarge(const UniqueFd& fd) { ::fcntl(fd.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize)); }

void set_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_os_error(errno, "cannot make pipe non-blocking");
  }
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

class SpawnActions {
 public:
  SpawnActions() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw_os_error(rc, "cannot prepare child");
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  void dup2(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  // Descriptors that some other part of this process opened without
  // close-on-exec must not leak into the child either.
  void close_from(int lowest) {
    check(::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
  }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  static void check(int rc) {
    if (rc != 0) throw_os_error(rc, "cannot prepare child");
  }
  posix_spawn_file_actions_t actions_;
};

// The child starts with default dispositions and an empty signal mask, whatever
// this process blocks or ignores.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    check(::posix_spawnattr_init(&attr_));
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    check(::posix_spawnattr_setsigmask(&attr_, &none));
    check(::posix_spawnattr_setsigdefault(&attr_, &all));
    check(::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }

  const posix_spawnattr_t* get() const noexcept { return &attr_; }

 private:
  static void check(int rc) {
    if (rc != 0) throw_os_error(rc, "cannot prepare child");
  }
  posix_spawnattr_t attr_;
};

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status));
  return ExitStatus::exited(static_cast<std::uint32_t>(WEXITSTATUS(status)));
}

// Owns a started child until it has been reaped. Left early by an exception,
// it kills and reaps the child so that no process or zombie outlives the run.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ignored;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }

  ExitStatus wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw_os_error(errno, "cannot wait for child");
    }
    pid_ = -1;
    return decode_wait_status(status);
  }

 private:
  pid_t pid_;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which by default
// ends this whole process. While the run writes, SIGPIPE stays blocked on this
// thread, so a write fails with EPIPE instead; a SIGPIPE that the writes left
// pending is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_mask_); rc != 0) {
      throw_os_error(rc, "cannot block SIGPIPE");
    }
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t sigpipe_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Appends what is readable now, straight into the sink; returns false at end
// of stream. A read error ends the stream too, and what it held is dropped: a
// stream that could not be read whole counts as empty, never as a truncated
// text that a check might take for the whole of it.
bool drain(const UniqueFd& fd, Bytes& sink) {
  for (;;) {
    const std::span<char> room = sink.spare(kPipeSize);
    const ssize_t n = ::read(fd.get(), room.data(), room.size());
    if (n > 0) {
      sink.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    sink = Bytes();
    return false;
  }
}

// Writes what the pipe takes now; returns false once all is written or the
// child will take no more.
bool feed(const UniqueFd& fd, std::string_view& rest) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // EPIPE and the like: the child does not want the rest
  }
  return false;
}

struct Streams {
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
};

void pump(Streams& streams, std::string_view input, CapturedRun& result) {
  SigpipeBlock sigpipe_block;
  if (input.empty() || !feed(streams.in, input)) streams.in.close();
  while (streams.in.is_open() || streams.out.is_open() || streams.err.is_open()) {
    pollfd fds[3] = {{streams.in.get(), POLLOUT, 0},
                     {streams.out.get(), POLLIN, 0},
                     {streams.err.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "cannot poll child's pipes");
    }
    if (fds[0].revents != 0 && !feed(streams.in, input)) streams.in.close();
    if (fds[1].revents != 0 && !drain(streams.out, result.out)) streams.out.close();
    if (fds[2].revents != 0 && !drain(streams.err, result.err)) streams.err.close();
  }
}

}  // namespace

CapturedRun Command::run() const {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  enlarge(out.read);
  enlarge(err.read);

  SpawnActions actions;
  actions.dup2(in.read.get(), STDIN_FILENO);
  actions.dup2(out.write.get(), STDOUT_FILENO);
  actions.dup2(err.write.get(), STDERR_FILENO);
  actions.close_from(STDERR_FILENO + 1);
  SpawnAttributes attributes;
  EnvironmentBlock environment(*this);
  ArgumentVector argv(*this);

  pid_t pid = -1;
  // glibc reports a failed exec (a file that is not executable, say) here, as
  // an error of the spawn rather than as an exit status of the child.
  if (const int rc = ::posix_spawn(&pid, program().c_str(), actions.get(), attributes.get(),
                                   argv.get(), environment.get());
      rc != 0) {
    throw_os_error(rc, "cannot start " + program().native());
  }
  Child child(pid);
  in.read.close();
  out.write.close();
  err.write.close();

  Streams streams{std::move(in.write), std::move(out.read), std::move(err.read)};
  set_nonblocking(streams.in);
  set_nonblocking(streams.out);
  set_nonblocking(streams.err);

  CapturedRun result;
  pump(streams, input_bytes() ? std::string_view(*input_bytes()) : std::string_view(), result);
  result.status = child.wait();
  return result;
}

}  // namespace testkit

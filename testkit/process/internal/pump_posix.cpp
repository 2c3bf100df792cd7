#include "testkit/process/internal/pump_posix.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <system_error>

#include "testkit/process/capture_error.hpp"
#include "testkit/process/internal/capture.hpp"
#include "testkit/process/interrupt.hpp"

namespace testkit::detail {
namespace {

// Each read asks for as much as an enlarged pipe holds.
constexpr std::size_t kReadSize = std::size_t{1} << 20;

[[noreturn]] void throw_os_error(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which ends this
// whole process (after the clean-up that interrupt.hpp gives every ending
// signal). While the run writes to the child, SIGPIPE stays blocked on this
// thread, so a write fails with EPIPE instead; a SIGPIPE that the writes left
// pending is consumed before the old mask comes back. Only for the writes
// themselves, which never wait: a SIGPIPE that another process sends
// meanwhile is raised again once the mask is back, and one sent at any other
// time ends the run at once like any other interrupt.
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
    const bool sent = !was_pending_ && take_pending() == Origin::another_process;
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    if (sent) ::raise(SIGPIPE);
  }

 private:
  enum class Origin { none, own_write, another_process };

  // The pending SIGPIPE, consumed, and where it came from: the system sends
  // it for a write of this process's own as if by kill() from the process.
  Origin take_pending() const {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) != 1) return Origin::none;
    const timespec no_wait{0, 0};
    siginfo_t info{};
    int taken = -1;
    while ((taken = ::sigtimedwait(&sigpipe_, &info, &no_wait)) < 0 && errno == EINTR) {
    }
    if (taken != SIGPIPE) return Origin::none;
    const bool own = info.si_code == SI_USER && info.si_pid == ::getpid();
    return own ? Origin::own_write : Origin::another_process;
  }

  sigset_t sigpipe_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// One output stream drained from its pipe into memory, by the rules of
// capture.hpp.
class Capture {
 public:
  Capture(const char* name, CaptureBuffer& sink) noexcept : sink_(name, sink, capture_limit()) {}

  // Appends what is readable now; returns false at the end of the stream.
  bool drain(const UniqueFd& fd) {
    for (;;) {
      const std::span<char> room = sink_.room(kReadSize);
      const ssize_t n = ::read(fd.get(), room.data(), room.size());
      if (n > 0) {
        sink_.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      throw_os_error(errno, sink_.read_failure());
    }
  }

 private:
  CaptureSink sink_;
};

// Writes what the pipe takes now; returns false once all is written or the
// child will take no more.
bool feed(const UniqueFd& fd, std::string_view& rest) {
  const SigpipeBlock sigpipe_block;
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

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll(), rounded up so that a wake-up is
// never early, and never below zero.
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// How long poll() may sleep: without limit while only descriptors can bring
// news, until the deadline once the child has exited, and no longer than
// kExitCheckInterval while the child's exit must be asked for.
int poll_timeout(bool exited, Clock::time_point give_up, bool asking) {
  if (exited) return poll_timeout(give_up);
  return asking ? static_cast<int>(kExitCheckInterval.count()) : -1;
}

}  // namespace

PumpEnd pump(ChildStreams& streams, std::string_view input, int exit_fd, const ChildGroup& child,
             CapturedRun& captured) {
  Capture out("standard output", captured.out);
  Capture err("standard error", captured.err);
  if (input.empty() || !feed(streams.in, input)) streams.in.close();
  const bool asking = exit_fd < 0;
  bool exited = false;
  Clock::time_point give_up;
  for (;;) {
    if (exited) {
      if (!streams.out.is_open() && !streams.err.is_open()) return PumpEnd::complete;
      if (Clock::now() >= give_up) return PumpEnd::held_open;
    }
    // poll() passes over negative descriptors: the closed ends, and the
    // child's exit once it has been seen.
    pollfd fds[] = {{streams.in.get(), POLLOUT, 0},
                    {streams.out.get(), POLLIN, 0},
                    {streams.err.get(), POLLIN, 0},
                    {exited ? -1 : exit_fd, POLLIN, 0},
                    {InterruptGuard::wake_fd(), POLLIN, 0}};
    if (::poll(fds, std::size(fds), poll_timeout(exited, give_up, asking)) < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "cannot poll child's pipes");
    }
    // An interrupt ends the pump; the run then kills the child's group.
    if (fds[4].revents != 0 && InterruptGuard::woken()) return PumpEnd::interrupted;
    if (fds[0].revents != 0 && !feed(streams.in, input)) streams.in.close();
    if (fds[1].revents != 0 && !out.drain(streams.out)) streams.out.close();
    if (fds[2].revents != 0 && !err.drain(streams.err)) streams.err.close();
    if (!exited && (fds[3].revents != 0 || (asking && child.has_exited()))) {
      // The input was for the child, not for what it left behind.
      exited = true;
      streams.in.close();
      give_up = Clock::now() + kOutputGracePeriod;
    }
  }
}

}  // namespace testkit::detail

// Leftovers on Linux: this process is a child subreaper, so what a run leaves
// behind becomes its child, and what that child started in turn hangs below
// it. Processes are found through /proc: children by
// /proc/<pid>/task/*/children, each known by its pid there and its start time
// (field 22 of /proc/<pid>/stat), so that a pid handed out again is never
// taken for the process that had it.
//
// A process is signalled through a descriptor of its /proc directory
// (pidfd_send_signal), which reaches the process that the directory showed
// when it was opened and no other: never a pid, which may have been handed
// out again, or may have been read from a /proc mounted for another pid
// namespace (unshare --pid without --mount-proc). The pids that waitid()
// needs are this namespace's own, read from the NSpid line of
// /proc/<pid>/status, and a child of this process that waitid() still finds
// unreaped keeps its pid reserved for it. So where pidfd_send_signal is
// refused (ENOSYS before Linux 5.1, EPERM from a seccomp profile that does
// not know it), such a child is signalled by its pid, and so is its process
// group when it leads one: the group's id is that reserved pid. What runs
// below it is reached once the child is killed and it is adopted in turn.
// Where the kernel lists no children (/proc/<pid>/task/<tid>/children needs
// CONFIG_PROC_CHILDREN), they are found by the parent that each stat names.
//
// A killed leftover is waited for 2 s at most: one that SIGKILL cannot end
// (in a frozen cgroup, or stuck in the kernel) is named on standard error and
// left. What cannot be swept at all is said once, with what the user can do.
//
// A leftover may fork as fast as it is killed, and refill every slot that a
// kill frees. So the whole tree of leftovers is stopped first, walked again
// and again until a walk finds no process it had not stopped (a stopped
// process cannot fork), and only then killed; what was forked in between is
// found by the next round, and rounds go on until one finds nothing left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/process/internal/strays_posix.hpp"
#include "testkit/process/interrupt.hpp"
#include "testkit/system/unique_fd_posix.hpp"

namespace testkit::detail {
namespace {

// A process as /proc shows it: its pid in the namespace /proc was mounted
// for, which may be an ancestor of this process's own.
struct ProcessKey {
  pid_t pid = 0;
  std::uint64_t start = 0;
  bool operator<(const ProcessKey& other) const noexcept {
    return pid != other.pid ? pid < other.pid : start < other.start;
  }
};

// The whole of `name` below the directory `dir`, or nothing when it cannot be
// opened or read to its end (the process is gone).
std::string read_at(int dir, const char* name) {
  const UniqueFd file(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return {};
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

// The words of `text` between blanks.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  for (;;) {
    const std::size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return found;
    text.remove_prefix(begin);
    const std::size_t end = std::min(text.find_first_of(" \t\n"), text.size());
    found.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

template <typename Number>
std::optional<Number> number(std::string_view word) {
  Number value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The pids of a line of pids, such as a /proc/<pid>/task/<tid>/children.
void append_pids(std::string_view text, std::vector<pid_t>& pids) {
  for (const std::string_view word : words(text)) {
    if (const std::optional<pid_t> pid = number<pid_t>(word)) pids.push_back(*pid);
  }
}

struct Stat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::uint64_t start = 0;
};

// Fields 3, 4, 5 and 22 of a /proc/<pid>/stat, or nothing when it is
// unreadable.
std::optional<Stat> parse_stat(std::string_view stat) {
  // The command name in parentheses may hold blanks and parentheses itself.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  if (name_end + 2 >= stat.size()) return std::nullopt;
  const std::vector<std::string_view> fields = words(stat.substr(name_end + 2));  // from field 3
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const std::optional<pid_t> parent = number<pid_t>(fields[1]);
  const std::optional<pid_t> group = number<pid_t>(fields[2]);
  const std::optional<std::uint64_t> start = number<std::uint64_t>(fields[19]);
  if (!parent || !group || !start) return std::nullopt;
  return Stat{fields[0][0], *parent, *group, *start};
}

// The pids of the NSpid line of a /proc/<pid>/status: one for each pid
// namespace from that of /proc down to the process's own. Empty where the
// kernel has no such line.
std::vector<pid_t> nspid(std::string_view status) {
  std::vector<pid_t> pids;
  const std::size_t line = status.find("\nNSpid:");
  if (line == std::string_view::npos) return pids;
  const std::size_t begin = line + 7;
  append_pids(status.substr(begin, status.find('\n', begin) - begin), pids);
  return pids;
}

// An opened /proc/<pid> directory and the stat read through it.
struct OpenProcess {
  UniqueFd dir;
  Stat stat;
};

std::optional<OpenProcess> open_process(pid_t pid) {
  OpenProcess process{UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                      {}};
  if (!process.dir.is_open()) return std::nullopt;
  const std::optional<Stat> stat = parse_stat(read_at(process.dir.get(), "stat"));
  if (!stat) return std::nullopt;
  process.stat = *stat;
  return process;
}

// The process that `key` names, if it still exists: never another that has
// been given its pid since.
std::optional<OpenProcess> open_process(ProcessKey key) {
  std::optional<OpenProcess> process = open_process(key.pid);
  if (process && process->stat.start != key.start) return std::nullopt;
  return process;
}

bool has_ended(char state) noexcept { return state == 'Z' || state == 'X' || state == 'x'; }
bool is_stopped(char state) noexcept { return state == 'T' || state == 't'; }

struct CloseDirectory {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, CloseDirectory>;

// A listing of the directory `name` below `dir`, or none.
DirectoryStream list_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return nullptr;
  DirectoryStream stream(::fdopendir(fd.get()));
  if (stream) (void)fd.release();  // the stream's now
  return stream;
}

// Whether the kernel lists each thread's children in /proc (3.5 and later,
// when built with CONFIG_PROC_CHILDREN).
bool proc_lists_children() {
  static const bool listed = [] {
    const std::string own = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
    const UniqueFd file(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
    return file.is_open() || errno != ENOENT;
  }();
  return listed;
}

// The processes whose stat names `parent` as theirs, as /proc numbers them:
// every process in /proc is read.
std::vector<pid_t> children_by_their_stat(pid_t parent) {
  std::vector<pid_t> pids;
  const DirectoryStream proc = list_at(AT_FDCWD, "/proc");
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::optional<pid_t> pid = number<pid_t>(entry->d_name);
    if (!pid) continue;
    const std::optional<Stat> stat =
        parse_stat(read_at(::dirfd(proc.get()), (std::string(entry->d_name) + "/stat").c_str()));
    if (stat && stat->parent == parent) pids.push_back(*pid);
  }
  return pids;
}

// The children of every thread of the process whose /proc directory is `dir`
// and whose pid there is `proc_pid` (adopted ones go to whichever thread the
// kernel picks), as /proc numbers them.
std::vector<pid_t> children_of(int dir, pid_t proc_pid) {
  if (!proc_lists_children()) return children_by_their_stat(proc_pid);
  std::vector<pid_t> pids;
  const DirectoryStream tasks = list_at(dir, "task");
  if (!tasks) return pids;
  while (const dirent* task = ::readdir(tasks.get())) {
    if (task->d_name[0] == '.') continue;
    append_pids(read_at(::dirfd(tasks.get()), (std::string(task->d_name) + "/children").c_str()),
                pids);
  }
  return pids;
}

bool is_unreaped_child(pid_t pid) noexcept {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

bool has_children() noexcept {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

// Writes `text` to standard error as it is, as far as it can.
void tell(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Says why leftovers cannot be swept, once in the process's life for each
// `said`: every run meets the same machine.
void tell_once(std::atomic<bool>& said, std::string_view why) noexcept {
  if (said.exchange(true)) return;
  tell(why);
}

std::atomic<bool> told_no_reaper{false};
std::atomic<bool> told_no_proc{false};

constexpr std::string_view kNoProc =
    "testkit: processes that a run leaves behind outside its process group are not swept: "
    "/proc does not show this process (mounted for another pid namespace, or not at all), and "
    "they may outlive the suite. Mount a /proc for the suite's pid namespace "
    "(unshare --pid --fork --mount-proc), or run it in a container of its own.\n";

// How long a killed leftover gets to end. One that SIGKILL cannot end (in a
// frozen cgroup, or stuck in the kernel) is left.
constexpr std::chrono::milliseconds kEndBound{2000};
// What is left of it once an interrupt has come: the suite is to end soon.
constexpr std::chrono::milliseconds kEndBoundInterrupted{100};

// Reaps the child `pid` once it has ended, waiting until `deadline` at most,
// or a little past an interrupt. Returns false when it is still running.
bool reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) noexcept {
  std::chrono::milliseconds pause{1};
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | __WALL) != 0) {
      if (errno == EINTR) continue;
      return true;  // no child of this process any more
    }
    if (info.si_pid != 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (InterruptGuard::pending() != 0) deadline = std::min(deadline, now + kEndBoundInterrupted);
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{20});
  }
}

void tell_left_running(pid_t pid) noexcept {
  char text[256];
  const int n = std::snprintf(
      text, sizeof text,
      "testkit: process %d, left behind by a run, did not end within %lld ms of SIGKILL (in a "
      "frozen cgroup, or stuck in the kernel): it stays as it is\n",
      static_cast<int>(pid), static_cast<long long>(kEndBound.count()));
  if (n > 0)
    tell(std::string_view(text,
                          std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1)));
}

// Where this process's own pid namespace lies below that of /proc: the index
// in an NSpid line of the pid in this process's namespace. Nothing when /proc
// does not show this process (mounted for a namespace it is not in).
std::optional<std::size_t> own_namespace_index() {
  const UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.is_open()) return std::nullopt;
  const std::vector<pid_t> pids = nspid(read_at(self.get(), "status"));
  if (!pids.empty()) {
    if (pids.back() != ::getpid()) return std::nullopt;
    return pids.size() - 1;
  }
  // A kernel without NSpid: usable only where /proc is this namespace's own.
  char link[32] = {};
  if (::readlink("/proc/self", link, sizeof link - 1) < 0) return std::nullopt;
  if (std::string_view(link) != std::to_string(::getpid())) return std::nullopt;
  return 0;
}

// The pid of the process behind `dir` in this process's namespace, or 0 when
// it has none there or is gone.
pid_t own_namespace_pid(int dir, pid_t proc_pid, std::size_t index) {
  const std::string status = read_at(dir, "status");
  if (status.empty()) return 0;
  const std::vector<pid_t> pids = nspid(status);
  if (pids.empty()) return index == 0 ? proc_pid : 0;
  return pids.size() > index ? pids[index] : 0;
}

// A child of this process: its pid in this namespace, and its key in /proc.
struct Child {
  pid_t pid;
  ProcessKey key;
};

// The children of this process that are still unreaped.
std::vector<Child> unreaped_children(std::size_t index) {
  std::vector<Child> found;
  const UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.is_open()) return found;
  const std::string stat = read_at(self.get(), "stat");
  const std::optional<pid_t> self_pid = number<pid_t>(stat.substr(0, stat.find(' ')));
  if (!self_pid) return found;
  for (const pid_t proc_pid : children_of(self.get(), *self_pid)) {
    std::optional<OpenProcess> process = open_process(proc_pid);
    if (!process) continue;
    const int dir = process->dir.get();
    const pid_t pid = own_namespace_pid(dir, proc_pid, index);
    // Read again after waitid(): the directory still shows the process that
    // held the pid before, so that process is the unreaped child.
    if (pid <= 0 || !is_unreaped_child(pid) || own_namespace_pid(dir, proc_pid, index) != pid) {
      continue;
    }
    found.push_back({pid, {proc_pid, process->stat.start}});
  }
  return found;
}

bool is_own(const std::vector<OwnChild>& own, const Child& child) {
  for (const OwnChild& known : own) {
    if (known.pid == child.pid && known.start == child.key.start) return true;
  }
  return false;
}

// Once this process has been interrupted, the sweep goes on only so far, so
// that the process ends soon: far enough for what a tool usually leaves.
class SweepBudget {
 public:
  bool may_go_on() noexcept {
    if (sweep_step != nullptr) sweep_step();
    if (InterruptGuard::pending() == 0) return true;
    return steps_after_interrupt_-- > 0;
  }

 private:
  int steps_after_interrupt_ = 16;
};

// The leftovers of one round of a sweep: the unreaped children of this
// process that are not its own, with everything below them, but for those
// that an earlier round could not end (`left`, by pid in this namespace).
class Leftovers {
 public:
  Leftovers(const std::vector<OwnChild>& own, std::size_t index, std::set<pid_t>& left)
      : own_(own), index_(index), left_(left) {}

  // Stops every leftover found and returns whether any of them was not found
  // by an earlier walk.
  bool stop_walk() {
    bool found_new = false;
    std::vector<ProcessKey> queue;
    for (const Child& child : unreaped_children(index_)) {
      if (is_own(own_, child) || left_.contains(child.pid)) continue;
      found_new |= nodes_.emplace(child.key, Node{child.pid}).second;
      queue.push_back(child.key);
    }
    while (!queue.empty()) {
      const ProcessKey key = queue.back();
      queue.pop_back();
      std::optional<OpenProcess> process = open_process(key);
      if (!process || has_ended(process->stat.state)) continue;
      Node& node = nodes_.emplace(key, Node{}).first->second;
      if (!is_stopped(process->stat.state) && !send(node, *process, key, SIGSTOP)) {
        node.unsignallable = true;  // another user's, say: its subtree is out of reach
        continue;
      }
      for (const ProcessKey& child : children_below(*process, key)) {
        found_new |= nodes_.emplace(child, Node{}).second;
        queue.push_back(child);
      }
    }
    return found_new;
  }

  // Kills every leftover found and reaps those that are children of this
  // process, each within a bound: one that does not end is named and left.
  // Returns how many live ones were killed or reaped, so that a round that
  // did neither ends the sweep.
  std::size_t kill_all() {
    std::size_t killed = 0;
    std::vector<pid_t> to_reap;
    for (auto& [key, node] : nodes_) {
      if (node.unsignallable) continue;
      const std::optional<OpenProcess> process = open_process(key);
      if (!process) continue;
      const bool ended = has_ended(process->stat.state);
      const bool sent = send(node, *process, key, SIGKILL);
      if (sent && !ended) ++killed;
      if (node.child_pid > 0 && (sent || ended)) to_reap.push_back(node.child_pid);
    }
    // What a killed process had started is adopted before it can be reaped,
    // and so is a child in the next round.
    const auto deadline = std::chrono::steady_clock::now() + kEndBound;
    std::size_t reaped = 0;
    for (const pid_t pid : to_reap) {
      if (reap_by(pid, deadline)) {
        ++reaped;
      } else {
        left_.insert(pid);
        tell_left_running(pid);
      }
    }
    return killed + reaped;
  }

 private:
  struct Node {
    pid_t child_pid = 0;  // in this namespace, for a child of this process
    bool unsignallable = false;
  };

  // Through the directory where the kernel allows it. A pid is used only for
  // a child of this process, which waitid() keeps reserved while it is
  // unreaped, and so the group that it leads, whose id is that pid.
  static bool send(const Node& node, const OpenProcess& process, ProcessKey key,
                   int signal) noexcept {
    if (::syscall(SYS_pidfd_send_signal, process.dir.get(), signal, nullptr, 0U) == 0) return true;
    if (errno == ESRCH || node.child_pid <= 0) return false;
    if (process.stat.group == key.pid) ::kill(-node.child_pid, signal);
    return ::kill(node.child_pid, signal) == 0;
  }

  // The children of an opened process that are still its children once read.
  static std::vector<ProcessKey> children_below(const OpenProcess& parent, ProcessKey key) {
    std::vector<ProcessKey> found;
    for (const pid_t proc_pid : children_of(parent.dir.get(), key.pid)) {
      const std::optional<OpenProcess> child = open_process(proc_pid);
      // The parent's directory still readable after the child's stat named
      // it: the pid in that stat was this parent's, not a newcomer's.
      if (child && child->stat.parent == key.pid && parse_stat(read_at(parent.dir.get(), "stat"))) {
        found.push_back({proc_pid, child->stat.start});
      }
    }
    return found;
  }

  const std::vector<OwnChild>& own_;
  std::size_t index_;
  std::set<pid_t>& left_;
  std::map<ProcessKey, Node> nodes_;
};

}  // namespace

bool can_reap() noexcept { return true; }

void become_reaper() noexcept {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) return;
  char why[512];
  const int n = std::snprintf(
      why, sizeof why,
      "testkit: processes that a run leaves behind outside its process group are not swept: "
      "this process cannot become their reaper (prctl PR_SET_CHILD_SUBREAPER: %s, Linux 3.4 "
      "and later), and they may outlive the suite. Run it in a pid namespace of its own "
      "(unshare --pid --fork --mount-proc), whose end kills what is left.\n",
      std::strerror(errno));
  if (n > 0)
    tell_once(
        told_no_reaper,
        std::string_view(why, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof why - 1)));
}

std::vector<OwnChild> own_children() {
  std::vector<OwnChild> own;
  // The usual process has no child of its own when a run starts.
  if (!has_children()) return own;
  const std::optional<std::size_t> index = own_namespace_index();
  if (!index) return own;
  for (const Child& child : unreaped_children(*index)) own.push_back({child.pid, child.key.start});
  return own;
}

void sweep(const UnsweptRuns& runs) noexcept {
  // The usual run leaves nothing, and this process has no other child.
  if (!has_children()) return;
  try {
    const std::optional<std::size_t> index = own_namespace_index();
    if (!index) return tell_once(told_no_proc, kNoProc);
    SweepBudget budget;
    std::set<pid_t> left;
    for (;;) {
      Leftovers leftovers(runs.own, *index, left);
      while (leftovers.stop_walk() && budget.may_go_on()) {
      }
      // Whatever was found is killed, stopped or not.
      if (leftovers.kill_all() == 0 || !budget.may_go_on()) return;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for the listing: what is left stays.
  }
}

}  // namespace testkit::detail

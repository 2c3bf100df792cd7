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
// namespace (unshare --pid without --mount-proc). The pids that waitid() and
// waitpid() need are this namespace's own, read from the NSpid line of
// /proc/<pid>/status, and a child of this process that waitid() still finds
// unreaped keeps its pid reserved for it.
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
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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
  std::uint64_t start = 0;
};

// Fields 3, 4 and 22 of a /proc/<pid>/stat, or nothing when it is unreadable.
std::optional<Stat> parse_stat(std::string_view stat) {
  // The command name in parentheses may hold blanks and parentheses itself.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  if (name_end + 2 >= stat.size()) return std::nullopt;
  const std::vector<std::string_view> fields = words(stat.substr(name_end + 2));  // from field 3
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const std::optional<pid_t> parent = number<pid_t>(fields[1]);
  const std::optional<std::uint64_t> start = number<std::uint64_t>(fields[19]);
  if (!parent || !start) return std::nullopt;
  return Stat{fields[0][0], *parent, *start};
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

// The children of every thread of the process whose /proc directory is `dir`
// (adopted ones go to whichever thread the kernel picks), as /proc numbers
// them.
std::vector<pid_t> children_of(int dir) {
  std::vector<pid_t> pids;
  const int tasks_fd = ::openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks_fd < 0) return pids;
  DIR* tasks = ::fdopendir(tasks_fd);
  if (tasks == nullptr) {
    ::close(tasks_fd);
    return pids;
  }
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    append_pids(read_at(::dirfd(tasks), (std::string(task->d_name) + "/children").c_str()), pids);
  }
  ::closedir(tasks);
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

void reap(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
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
  for (const pid_t proc_pid : children_of(self.get())) {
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
// process that are not its own, with everything below them.
class Leftovers {
 public:
  Leftovers(const std::vector<OwnChild>& own, std::size_t index) : own_(own), index_(index) {}

  // Stops every leftover found and returns whether any of them was not found
  // by an earlier walk.
  bool stop_walk() {
    bool found_new = false;
    std::vector<ProcessKey> queue;
    for (const Child& child : unreaped_children(index_)) {
      if (is_own(own_, child)) continue;
      found_new |= nodes_.emplace(child.key, Node{child.pid}).second;
      queue.push_back(child.key);
    }
    while (!queue.empty()) {
      const ProcessKey key = queue.back();
      queue.pop_back();
      std::optional<OpenProcess> process = open_process(key);
      if (!process || has_ended(process->stat.state)) continue;
      Node& node = nodes_.emplace(key, Node{}).first->second;
      if (!is_stopped(process->stat.state) && !send(node, process->dir.get(), SIGSTOP)) {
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
  // process; returns how many live ones were killed or reaped, so that a
  // round that did neither ends the sweep.
  std::size_t kill_all() {
    std::size_t killed = 0;
    std::vector<pid_t> to_reap;
    for (auto& [key, node] : nodes_) {
      if (node.unsignallable) continue;
      const std::optional<OpenProcess> process = open_process(key);
      if (!process) continue;
      const bool ended = has_ended(process->stat.state);
      const bool sent = send(node, process->dir.get(), SIGKILL);
      if (sent && !ended) ++killed;
      if (node.child_pid > 0 && (sent || ended)) to_reap.push_back(node.child_pid);
    }
    // What a killed process had started is adopted before it can be reaped,
    // and so is a child in the next round.
    for (const pid_t pid : to_reap) reap(pid);
    return killed + to_reap.size();
  }

 private:
  struct Node {
    pid_t child_pid = 0;  // in this namespace, for a child of this process
    bool unsignallable = false;
  };

  // Through the directory alone: a pid is used only where a descriptor
  // cannot be, for a child of this process that waitid() keeps reserved, and
  // only on a kernel older than pidfd_send_signal().
  static bool send(const Node& node, int dir, int signal) noexcept {
    if (::syscall(SYS_pidfd_send_signal, dir, signal, nullptr, 0U) == 0) return true;
    return errno == ENOSYS && node.child_pid > 0 && ::kill(node.child_pid, signal) == 0;
  }

  // The children of an opened process that are still its children once read.
  static std::vector<ProcessKey> children_below(const OpenProcess& parent, ProcessKey key) {
    std::vector<ProcessKey> found;
    for (const pid_t proc_pid : children_of(parent.dir.get())) {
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
  std::map<ProcessKey, Node> nodes_;
};

}  // namespace

bool can_reap() noexcept { return true; }

void become_reaper() noexcept { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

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
    if (!index) return;
    SweepBudget budget;
    for (;;) {
      Leftovers leftovers(runs.own, *index);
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

// The registry of runs, the same on every POSIX system: which run sweeps is the
// last one live, holding the registry's lock, so that no run can start a
// child while the sweep decides what is left over.
#include "testkit/process/internal/strays_posix.hpp"

#include <mutex>
#include <new>

namespace testkit::detail {
namespace {

struct Registry {
  std::mutex mutex;
  bool reaper = false;
  int live = 0;
  UnsweptRuns unswept;
};

Registry& registry() {
  static Registry state;
  return state;
}

}  // namespace

StrayReaper::StrayReaper() {
  Registry& runs = registry();
  const std::lock_guard<std::mutex> lock(runs.mutex);
  if (!runs.reaper) {
    become_reaper();
    runs.reaper = true;
  }
  if (runs.live == 0) runs.unswept.own = own_children();
  ++runs.live;
}

void StrayReaper::watch(pid_t leader) {
  Registry& runs = registry();
  const std::lock_guard<std::mutex> lock(runs.mutex);
  runs.unswept.leaders.push_back(leader);
}

bool StrayReaper::sweeps() noexcept { return can_reap(); }

StrayReaper::~StrayReaper() {
  Registry& runs = registry();
  const std::lock_guard<std::mutex> lock(runs.mutex);
  if (--runs.live == 0) {
    sweep(runs.unswept);
    runs.unswept = UnsweptRuns{};
  }
}

}  // namespace testkit::detail

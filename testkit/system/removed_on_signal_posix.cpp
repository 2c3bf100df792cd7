#include "testkit/system/removed_on_signal_posix.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace testkit {
namespace {

// A process writes one report at a time; a few more leave room for writers
// on other threads.
constexpr std::size_t kSlots = 16;

std::array<std::atomic<const char*>, kSlots> registered{};
// Handlers that may hold a path read from a slot.
std::atomic<int> removing{0};

static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::size_t take_free_slot(const char* path) {
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const char* none = nullptr;
    if (registered[slot].compare_exchange_strong(none, path)) return slot;
  }
  throw std::length_error("cannot register " + std::string(path) + " for removal by a signal: " +
                          std::to_string(kSlots) + " files are registered already");
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(std::filesystem::path path)
    : path_(std::move(path)), slot_(take_free_slot(path_.c_str())) {}

RemovedOnSignal::~RemovedOnSignal() {
  registered[slot_].store(nullptr);
  // A handler on another thread that read the path before it went finishes
  // its unlink() before the characters can go.
  while (removing.load() != 0) std::this_thread::yield();
}

void remove_files_registered_for_signals() noexcept {
  removing.fetch_add(1);
  for (const std::atomic<const char*>& slot : registered) {
    if (const char* path = slot.load(); path != nullptr) ::unlink(path);
  }
  removing.fetch_sub(1);
}

}  // namespace testkit

// The guards' books, the same on every system: the first interrupt wins, the
// thread's outermost guard ends the process, after waiting a while for the
// guards on other threads.
#include "testkit/process/interrupt.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "testkit/process/internal/interrupt_handlers.hpp"

namespace testkit {
namespace {

// How long the thread that ends the process waits for guards on other threads
// to go, each after cleaning up its own work.
constexpr std::chrono::seconds kOthersCleanUp{2};

std::atomic<int> pending_signal{0};
std::atomic<int> live_guards{0};
thread_local int guards_on_thread = 0;

static_assert(std::atomic<int>::is_always_lock_free);

[[noreturn]] void end_process(int signal) {
  detail::wait_for_guards(guards_on_thread, kOthersCleanUp);
  detail::end_process_by(signal);
}

}  // namespace

bool detail::interrupt_guarded() noexcept { return live_guards.load() != 0; }

void detail::record_interrupt(int signal) noexcept {
  int none = 0;
  pending_signal.compare_exchange_strong(none, signal);
}

void detail::wait_for_guards(int allowed, std::chrono::steady_clock::duration at_most) {
  const auto give_up = std::chrono::steady_clock::now() + at_most;
  while (live_guards.load() > allowed && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

InterruptGuard::InterruptGuard() {
  detail::install_interrupt_handlers();
  live_guards.fetch_add(1);
  ++guards_on_thread;
}

InterruptGuard::~InterruptGuard() {
  --guards_on_thread;
  live_guards.fetch_sub(1);
  if (guards_on_thread == 0) {
    if (const int signal = pending_signal.load(); signal != 0) end_process(signal);
  }
}

void InterruptGuard::install_handlers() { detail::install_interrupt_handlers(); }

int InterruptGuard::pending() noexcept { return pending_signal.load(); }

void InterruptGuard::stop() const {
  const int signal = pending_signal.load();
  if (guards_on_thread > 1) throw Interrupted(signal);
  end_process(signal);
}

}  // namespace testkit

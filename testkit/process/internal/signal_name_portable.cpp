// Signal names from a table of our own: sigabbrev_np() is glibc's alone. The names are those
// without "SIG"; where two names share a number the first listed wins, as glibc names them (POLL
// before IO). Signals the system does not define are left out, and a number not in the table is
// shown without a name.
#include <signal.h>

#include <string_view>

#include "testkit/process/internal/status_names.hpp"

namespace testkit {
namespace {

struct SignalName {
  int number;
  std::string_view name;
};

#define TESTKIT_SIGNAL(name) \
  { SIG##name, #name }
constexpr SignalName kSignalNames[] = {
    TESTKIT_SIGNAL(HUP),    TESTKIT_SIGNAL(INT),  TESTKIT_SIGNAL(QUIT),  TESTKIT_SIGNAL(ILL),
    TESTKIT_SIGNAL(TRAP),   TESTKIT_SIGNAL(ABRT), TESTKIT_SIGNAL(BUS),   TESTKIT_SIGNAL(FPE),
    TESTKIT_SIGNAL(KILL),   TESTKIT_SIGNAL(USR1), TESTKIT_SIGNAL(SEGV),  TESTKIT_SIGNAL(USR2),
    TESTKIT_SIGNAL(PIPE),   TESTKIT_SIGNAL(ALRM), TESTKIT_SIGNAL(TERM),  TESTKIT_SIGNAL(CHLD),
    TESTKIT_SIGNAL(CONT),   TESTKIT_SIGNAL(STOP), TESTKIT_SIGNAL(TSTP),  TESTKIT_SIGNAL(TTIN),
    TESTKIT_SIGNAL(TTOU),   TESTKIT_SIGNAL(URG),  TESTKIT_SIGNAL(XCPU),  TESTKIT_SIGNAL(XFSZ),
    TESTKIT_SIGNAL(VTALRM), TESTKIT_SIGNAL(PROF), TESTKIT_SIGNAL(WINCH), TESTKIT_SIGNAL(SYS),
#ifdef SIGSTKFLT
    TESTKIT_SIGNAL(STKFLT),
#endif
#ifdef SIGPOLL
    TESTKIT_SIGNAL(POLL),
#endif
#ifdef SIGIO
    TESTKIT_SIGNAL(IO),
#endif
#ifdef SIGPWR
    TESTKIT_SIGNAL(PWR),
#endif
#ifdef SIGEMT
    TESTKIT_SIGNAL(EMT),
#endif
#ifdef SIGINFO
    TESTKIT_SIGNAL(INFO),
#endif
};
#undef TESTKIT_SIGNAL

}  // namespace

std::string_view detail::signal_name(int signal) noexcept {
  for (const SignalName& entry : kSignalNames) {
    if (entry.number == signal) return entry.name;
  }
  return {};
}

}  // namespace testkit

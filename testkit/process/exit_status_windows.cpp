// On Windows a process always ends with a 32-bit exit code, also when it
// crashed: the code is then the exception's NTSTATUS (an access violation is
// 3221225477, 0xC0000005). It is shown in decimal like any other code, and an
// NTSTATUS error also in hex and by its name, which is how Microsoft's
// documentation and debuggers show it.
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "testkit/process/exit_status.hpp"

namespace testkit {
namespace {

struct NamedStatus {
  std::uint32_t code;
  std::string_view name;
};

// The errors that end a program that crashed, failed to start or was stopped.
constexpr NamedStatus kNamedStatuses[] = {
    {0xC0000005U, "STATUS_ACCESS_VIOLATION"},
    {0xC0000006U, "STATUS_IN_PAGE_ERROR"},
    {0xC0000008U, "STATUS_INVALID_HANDLE"},
    {0xC0000017U, "STATUS_NO_MEMORY"},
    {0xC000001DU, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000025U, "STATUS_NONCONTINUABLE_EXCEPTION"},
    {0xC000008CU, "STATUS_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008EU, "STATUS_FLOAT_DIVIDE_BY_ZERO"},
    {0xC0000094U, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC0000095U, "STATUS_INTEGER_OVERFLOW"},
    {0xC0000096U, "STATUS_PRIVILEGED_INSTRUCTION"},
    {0xC00000FDU, "STATUS_STACK_OVERFLOW"},
    {0xC0000135U, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139U, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC000013AU, "STATUS_CONTROL_C_EXIT"},
    {0xC0000142U, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374U, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409U, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000420U, "STATUS_ASSERTION_FAILURE"},
};

std::string error_status_text(std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string text = std::string(" ") + hex;
  for (const NamedStatus& status : kNamedStatuses) {
    if (status.code == code) text.append(" ").append(status.name);
  }
  return text;
}

}  // namespace

std::string to_string(const ExitStatus& status) {
  std::string text = "ExitStatus(code=" + std::to_string(status.code());
  if (ended_abnormally(status)) text += error_status_text(status.code());
  return text + ")";
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << to_string(status);
}

}  // namespace testkit

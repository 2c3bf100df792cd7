// The names of the NTSTATUS errors that end a program that crashed, failed
// to start or was stopped.
#include <cstdint>
#include <string_view>

#include "testkit/process/internal/status_names.hpp"

namespace testkit {
namespace {

// The name views a string literal, so what ntstatus_name() returns stays valid for the life of the
// program and needs no copy.
struct NamedStatus {
  std::uint32_t code;
  std::string_view name;
};

// The lookup scans from the top and takes the first match, so each code should appear once; the
// ascending order helps readers, but the lookup does not depend on it.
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

}  // namespace

// Matches all 32 bits exactly: 0xC0000005 gives "STATUS_ACCESS_VIOLATION", while an ordinary exit
// code such as 1 matches no entry.
std::string_view detail::ntstatus_name(std::uint32_t code) noexcept {
  for (const NamedStatus& status : kNamedStatuses) {
    if (status.code == code) return status.name;
  }
  // An empty view means that the table has no name for the code.
  return {};
}

}  // namespace testkit

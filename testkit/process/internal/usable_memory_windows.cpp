#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "testkit/process/internal/usable_memory.hpp"

namespace testkit {

// The least of the machine's physical memory, this process's address space
// and the memory that a job this process runs in allows it.
std::size_t detail::usable_memory() noexcept {
  std::size_t usable = std::numeric_limits<std::size_t>::max();
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (::GlobalMemoryStatusEx(&memory) != 0) {
    usable = std::min<std::size_t>({usable, memory.ullTotalPhys, memory.ullTotalVirtual});
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                  nullptr) != 0) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
      usable = std::min(usable, job.ProcessMemoryLimit);
    }
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) usable = std::min(usable, job.JobMemoryLimit);
  }
  return usable;
}

}  // namespace testkit

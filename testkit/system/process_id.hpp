// This process's own identifier, as the system numbers processes.
#pragma once

#include <cstdint>

namespace testkit {

std::uint64_t own_process_id() noexcept;

}  // namespace testkit

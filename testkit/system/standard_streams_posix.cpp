#include "testkit/system/standard_streams.hpp"

namespace testkit {

// POSIX has no text mode: the streams carry bytes as they are.
void binary_standard_streams() noexcept {}

}  // namespace testkit

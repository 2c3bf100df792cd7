// Prefaulting where the system has no call for it: the pages fault in as they
// are written. Standard C++ alone, so Windows takes it too.
#include "testkit/text/internal/prefault.hpp"

namespace testkit::detail {

void prefault(std::string& /*out*/, std::size_t /*size*/) noexcept {}

}  // namespace testkit::detail

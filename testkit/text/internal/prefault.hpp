// Mapping in the pages of a buffer about to be written whole, where the system
// can do that in one call: faulting them in one at a time costs as much as
// decoding into them on large outputs. The only part of the text library that
// asks anything of the system, and only a hint.
#pragma once

#include <string>

namespace testkit::detail {

// Maps in the whole pages of `out`'s first `size` bytes, which must lie within
// its capacity, where `size` is large enough for it to pay; does nothing where
// the system offers no such call (prefault_linux.cpp, prefault_portable.cpp).
void prefault(std::string& out, std::size_t size) noexcept;

}  // namespace testkit::detail

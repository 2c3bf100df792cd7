#include <array>
#include <cstddef>
#include <cstring>

#include "testkit/text/internal/occurs.hpp"

namespace testkit::detail {

// The C runtime of Windows has no memmem. The window moves on by how far the needle's last
// occurrence of the byte under its end lies from that end (Horspool), where string_view::find stops
// at every occurrence of the needle's first byte.
bool occurs(std::string_view text, std::string_view needle) noexcept {
  const std::size_t last = needle.size() - 1;
  std::array<std::size_t, 256> shift{};
  shift.fill(needle.size());
  for (std::size_t i = 0; i < last; ++i) shift[static_cast<unsigned char>(needle[i])] = last - i;
  for (std::size_t at = 0; at + last < text.size();
       at += shift[static_cast<unsigned char>(text[at + last])]) {
    if (text[at + last] == needle[last] &&
        std::memcmp(text.data() + at, needle.data(), last) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace testkit::detail

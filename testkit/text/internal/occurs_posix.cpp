/*
 * Hands the search to memmem, whose null result means the needle is absent.
 */
#include <string.h>

#include "testkit/text/internal/occurs.hpp"

namespace testkit::detail {

bool occurs(std::string_view text, std::string_view needle) noexcept {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace testkit::detail

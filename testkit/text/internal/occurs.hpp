// Finding a needle in a large text: the C library's search where it has one,
// which outruns a portable one by a wide margin on hundreds of megabytes.
#pragma once

#include <string_view>

namespace testkit::detail {

// Whether `needle`, neither empty nor longer than `text`, occurs in it
// (occurs_posix.cpp: memmem, POSIX since 2024 and in every C library of the
// POSIX systems this builds on; occurs_windows.cpp: standard C++).
bool occurs(std::string_view text, std::string_view needle) noexcept;

}  // namespace testkit::detail

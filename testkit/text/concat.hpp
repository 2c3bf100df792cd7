// Joining the pieces of a message.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace testkit {

// Joins `pieces` with a single allocation: a failure's message may carry
// hundreds of megabytes of captured output.
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string joined;
  joined.reserve(size);
  for (std::string_view piece : pieces) joined.append(piece);
  return joined;
}

}  // namespace testkit

/*
 * Sets binary mode on the descriptor beneath each C stream; bytes already translated before the
 * call stay as they are.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "testkit/system/standard_streams.hpp"

namespace testkit {

void binary_standard_streams() noexcept {
  for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
}

}  // namespace testkit

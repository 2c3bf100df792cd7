// This process's standard streams as carriers of bytes.
#pragma once

namespace testkit {

// Makes standard input, output and error carry bytes as they are. The C
// runtime of Windows opens them in text mode: it would write "\r\n" for "\n"
// and take a Ctrl-Z in the input for its end. POSIX streams are bytes
// already.
void binary_standard_streams() noexcept;

}  // namespace testkit

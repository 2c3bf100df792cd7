// Texts that came from outside (a variable's value, a path, a file's first
// line) as a message shows them, so that the reader sees exactly where they
// begin and end and what lies between.
#pragma once

#include <string>
#include <string_view>

namespace testkit {

// `text` in double quotes, each control character (U+0000 to U+001F and
// U+007F) written as the console shows a NUL: \0, \t, \n, \r, and \x with two
// hex digits for the others ("\x1B"). Everything else stands as it is, a
// backslash too, so that a Windows path still reads as one.
std::string quoted_visibly(std::string_view text);

// `text` as it stands when nothing in it can be mistaken: not empty, no
// control character and no blank at either end. Otherwise
// quoted_visibly(text): a value pasted with a trailing newline or blank shows
// as what it is, not as the path it resembles.
std::string shown_exactly(std::string_view text);

}  // namespace testkit

// The encoding of names and arguments on the command line.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/string.h"

// Decodes one command argument in place; the result is never longer.
// Protocol 3 and lower: "\_" is a blank, a backslash takes the next character
// as it is, a backslash at the end is dropped. Protocol 4 and higher: "%XX"
// (two hex digits) is that byte and "%uXXXX" that code point in UTF-8 (one
// byte up to 255); a "%" or "%u" without its digits turns, together with the
// character after it, into "?"; one at the very end is dropped; a decoded 0
// byte is stored as the character "0".
void decodeArgument(char* text, int32_t protocol);

// A copy of the name for a reply: a blank becomes "\_", a backslash "\\".
String encodeName(const char* text);

// The value of an argument that is a decimal integer (an optional "-" and
// digits, within 32 bits); nothing for any other text.
std::optional<int32_t> decimalArgument(const char* text);

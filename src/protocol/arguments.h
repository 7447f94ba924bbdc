// The encoding of names and arguments on the command line.
#pragma once

#include <cstdint>
#include <optional>

#include "common/wire_text.h"
#include "foundation/string.h"

// A copy of the name for a reply: a blank becomes "\_", a backslash "\\".
String encodeName(const char* text);

// The value of an argument that is a decimal integer (an optional "-" and
// digits, within 32 bits); nothing for any other text.
std::optional<int32_t> decimalArgument(const char* text);

// The size an upload announces: decimal digits only (no sign, no blank),
// within 64 bits; nothing for any other text.
std::optional<int64_t> sizeArgument(const char* text);

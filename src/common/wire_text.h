// The text forms of the recording protocol that both the server and its
// client need: how arguments travel on a command line and how names come back
// in replies. No dependency on the rest of the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Decodes one command argument in place; the result is never longer.
// Protocol 3 and lower: "\_" is a blank, a backslash takes the next character
// as it is, a backslash at the end is dropped. Protocol 4 and higher: "%XX"
// (two hex digits) is that byte and "%uXXXX" that code point in UTF-8 (one
// byte up to 255); a "%" or "%u" without its digits turns, together with the
// character after it, into "?"; one at the very end is dropped; a decoded 0
// byte is stored as the character "0".
void decodeArgument(char* text, int32_t protocol);

// The protocol 4 form of an argument: every byte that would split or end the
// line or start an escape (blanks, control characters, DEL and "%") becomes
// "%XX"; all other bytes, those of UTF-8 included, travel as they are.
// decodeArgument(..., 4) gives the text back unless it holds a 0 byte.
std::string encodeArgument(std::string_view text);

// The form of a name in a reply line: a blank becomes "\_", a backslash "\\".
std::string encodeReplyName(std::string_view text);

// The name a reply's "\_" and "\\" form stands for (the inverse of
// encodeReplyName; a lone backslash at the end is dropped).
std::string decodeReplyName(std::string_view text);

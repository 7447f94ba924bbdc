// The program's name and version as the web pages and the HTTP header show them.
#pragma once

inline constexpr const char* kProgramName = "Lyrserver";
inline constexpr const char* kProgramVersion = "2.4.2";

// The program's name and version: the usage text, the log banner, the
// client greeting, the web pages and the HTTP header show them.
#pragma once

inline constexpr char kProgramName[] = "Lyrserver";
inline constexpr char kVersion[] = "2.4.2";

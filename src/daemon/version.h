// The program's name and version: the usage text, the log banner and the
// client greeting show them.
#pragma once

inline constexpr char kProgramName[] = "Lyrserver";
inline constexpr char kVersion[] = "2.4.2";

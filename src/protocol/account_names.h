// The rules for the names of new accounts. A name is used as a file or
// directory name beside the server's own in its log and home directories, and
// as the first field of a line of the accounts file.
#pragma once

// The names of the server's own files and directories there: "CDinfos",
// "archive", "bin", "connects", "lineStr", "log", "projects", "sessions",
// "vlog" (exact, case-sensitive), and every name that contains ".log" or ".vlog".
bool isReservedName(const char* name);

// Names that cannot be accounts: the empty name, a name with "-" (kept for
// the names the user command derives), ":" or "/", "." and "..", a name that
// starts with "#" (a comment line in the accounts file) and a name with a
// control character (it would break the line or the mail body).
bool isInvalidName(const char* name);

// The lines of the client's listings of stored sessions and of the export
// directory: each reply line of the server made into a line for a person.
// Pure functions, so that both forms of each reply can be checked alone.
#pragma once

#include <string>

// A time the server sent (seconds since the epoch) in local time as
// "2026-12-21 14:05", or "-" for 0 or a time the calendar cannot show.
std::string localTime(long long seconds);

// A line of "listSessions long", "NAME FILES TRACKS KB MTIME", as size, date
// and name in columns. Any other line, such as the bare name a server without
// the long form sends, is shown as it came.
std::string sessionLine(const std::string& line);

// A line of "list DIR long", "d|f SIZE MTIME NAME [MP3|WAV SECONDS]", as kind,
// size, date and name in columns, with the playing time of a sound file. A
// line of the short form, "d|f SIZE NAME [MP3|WAV SECONDS]", which a server
// without the long form sends, is shown as kind, size in bytes and name. A
// line of neither shape, or with a number out of range, is shown as it came.
std::string exportLine(const std::string& line);

// What the listing of DIR says when it has no entries.
std::string emptyExportText(const std::string& dir);

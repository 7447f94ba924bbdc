// Names that clients give for files inside a root of the server (a session
// track, the export directory, a user's project folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// True when one of the name's components (the parts between "/") is "..",
// or the name holds the text "../": "..", "../x", "a/..", "x/../y", "a../b".
bool hasParentComponent(std::string_view name);

// Throws "filename contains ../" when hasParentComponent(name).
void checkClientName(std::string_view name);

// The components of a name that stays inside its root: empty and "."
// components dropped, so a leading "/" counts like none ("/etc/x" is
// "etc/x" below the root). Nothing when a component is "..".
std::optional<std::vector<std::string>> nameComponents(std::string_view name);

// root, and each component of name after a "/"; root itself for a name of no
// components. The name must have passed checkClientName (throws its message
// otherwise).
std::string pathInside(std::string_view root, std::string_view name);

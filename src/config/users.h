// Lookups in the system's user and group databases.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/string.h"

// All of them are thread-safe (they use the reentrant database calls and return
// their results by value).

// The numeric id of a user or group name; throws "unknown user: NAME" or
// "unknown group: NAME" when the database has no such entry.
int32_t userId(const char* name);
int32_t groupId(const char* name);

// The name of a numeric id, or the id in decimal when it has no entry.
String userName(int32_t id);
String groupName(int32_t id);

// The groups user is a member of by the group database, gid (the user's
// primary group) first.
std::vector<int32_t> memberGroups(const char* user, int32_t gid);
// The groups this process has: its effective group, then its supplementary
// groups (those a service manager gave it included).
std::vector<int32_t> processGroups();

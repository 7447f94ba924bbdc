// Lookups in the system's user and group databases.
#pragma once

#include <cstdint>

#include "foundation/string.h"

// All four are thread-safe (they use the reentrant database calls and return
// their results by value).

// The numeric id of a user or group name; throws "unknown user: NAME" or
// "unknown group: NAME" when the database has no such entry.
int32_t userId(const char* name);
int32_t groupId(const char* name);

// The name of a numeric id, or the id in decimal when it has no entry.
String userName(int32_t id);
String groupName(int32_t id);

// The environment checks of a reload: finding a program along PATH and
// testing the permissions and owners of the server's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/string.h"

// All of them are thread-safe: they read the file system and the environment
// (PATH) only.

// The path a program name stands for: a name containing "/" unchanged;
// otherwise the first element of PATH (split at ":") under which the name
// exists, joined with "/" (an empty element gives the bare name). The name
// unchanged when PATH is not set or no candidate exists.
String resolveInPath(const char* name);

// 0 when the user uid or the group gid may read and write path, -1 when not:
// the owner bits count when uid owns the file, else the group bits when its
// group is gid, else the bits for others; execute permission is not examined.
// A directory with depth above 0 also needs every entry to pass with
// depth - 1; an unreadable directory or a missing path fails.
int checkAccess(const char* path, int32_t uid, int32_t gid, int depth);

// 0 when path and, for a directory, everything below it (without depth limit)
// is owned by uid, else -1. Symbolic links are examined themselves, not
// followed; an unreadable directory or a missing path fails.
int checkOwner(const char* path, int32_t uid);

// The raw device of the n-th device of a bus scan: devDir + "/scd" + n, or
// devDir + "/sr" + n when only that one exists (systems without the old
// scd links name their drives so).
String rawDeviceName(int n, const std::string& devDir = "/dev");

// The permission bits (4 read, 2 write, 1 execute) that path grants the user
// uid with the groups `groups`, as the kernel picks them: the owner's bits
// when uid owns it, else the group's when its group is one of `groups`, else
// the others'. -1 when path does not exist. Links are followed.
int permissionsFor(const char* path, int32_t uid, const std::vector<int32_t>& groups);

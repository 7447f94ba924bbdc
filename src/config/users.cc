/*
 * Looks up users and groups through the C library and copies the answers into values of its own.
 * The four name and id lookups share lookUp, which fills an entry and a scratch buffer owned by
 * the calling function. The entry's strings point into that buffer, so both must live until the id
 * or name is copied out. A name without an entry throws, while an id without one is given back in
 * decimal.
 */
#include "config/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "foundation/exception.h"

namespace {

// Runs one reentrant lookup (getpwnam_r and friends), growing the scratch
// buffer while the call asks for more room. Returns the entry or null.
template <typename Entry, typename Key, typename Lookup>
const Entry* lookUp(Lookup lookup, Key key, Entry& entry, std::vector<char>& scratch) {
    // The hint is only a starting size, for groups as well; sysconf gives -1 when it has none, and
    // then 1024 is used.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    scratch.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        Entry* result = nullptr;
        int rc = lookup(key, &entry, scratch.data(), scratch.size(), &result);
        // Doubling from 1024 ends at 1048576 bytes; an ERANGE at that size is then treated as no
        // entry.
        if (rc == ERANGE && scratch.size() < (1u << 20)) {
            scratch.resize(scratch.size() * 2);
            continue;
        }
        // A missing entry is rc 0 with a null result, so callers can't tell it from a failed
        // lookup.
        return rc == 0 ? result : nullptr;
    }
}

String decimal(int32_t id) {
    String text;
    text.append(id);
    return text;
}

}  // namespace

int32_t userId(const char* name) {
    struct passwd entry;
    std::vector<char> scratch;
    const passwd* found = lookUp(getpwnam_r, name, entry, scratch);
    if (found == nullptr) throw Exception("unknown user: %s", name);
    return static_cast<int32_t>(found->pw_uid);
}

int32_t groupId(const char* name) {
    struct group entry;
    std::vector<char> scratch;
    const group* found = lookUp(getgrnam_r, name, entry, scratch);
    if (found == nullptr) throw Exception("unknown group: %s", name);
    return static_cast<int32_t>(found->gr_gid);
}

String userName(int32_t id) {
    struct passwd entry;
    std::vector<char> scratch;
    const passwd* found = lookUp(getpwuid_r, static_cast<uid_t>(id), entry, scratch);
    return found ? String(found->pw_name) : decimal(id);
}

String groupName(int32_t id) {
    struct group entry;
    std::vector<char> scratch;
    const group* found = lookUp(getgrgid_r, static_cast<gid_t>(id), entry, scratch);
    return found ? String(found->gr_name) : decimal(id);
}

std::vector<int32_t> memberGroups(const char* user, int32_t gid) {
    std::vector<gid_t> groups(16);
    for (;;) {
        int count = static_cast<int>(groups.size());
        // count goes in as the capacity and comes out as the number of groups, also when the call
        // returns -1 for lack of room.
        if (getgrouplist(user, static_cast<gid_t>(gid), groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        // Growth ends here, leaving the primary group alone.
        if (groups.size() >= 65536) {
            groups.assign(1, static_cast<gid_t>(gid));
            break;
        }
        // Doubling ensures progress even if count did not grow.
        groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
    }
    return std::vector<int32_t>(groups.begin(), groups.end());
}

std::vector<int32_t> processGroups() {
    std::vector<int32_t> result{static_cast<int32_t>(getegid())};
    int count = getgroups(0, nullptr);
    if (count <= 0) return result;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // If this second call fails, count is -1, the loop is skipped and only the effective group is
    // returned.
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; i++) result.push_back(static_cast<int32_t>(groups[i]));
    return result;
}

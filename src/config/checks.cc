/*
 * Tests whether the server's user can use its files, its tools and its drives' device nodes. The
 * free functions and helpers take stat data and compare owners, groups and mode bits with the uid
 * and gid they are given; the Config methods turn a bad answer into an Exception whose hint names
 * commands or settings to try. Verdicts are for the uid passed in, yet the file system calls
 * behind them run with the rights of the calling process. checkDeviceNodes does nothing while
 * toolWithoutRoot is empty, so that field has to be set before it is called.
 */
#include "config/checks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/users.h"
#include "foundation/exception.h"
#include "foundation/process.h"

namespace {

// Lets the unique_ptr in everyEntry close the directory on every way out, including the early
// return after a failed test.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool isDotEntry(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Calls test(entryPath) for every entry of the directory at path other than
// "." and ".."; false when the directory cannot be read or a test fails.
template <typename Test>
bool everyEntry(const std::string& path, Test test) {
    // In a recursive check the directory of each level stays open until its entries are done, so
    // the nesting depth sets how many are open at once.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Following "." would recurse into the same directory again, and ".." would lead the check
        // out of the tree.
        if (isDotEntry(entry->d_name)) continue;
        if (!test(path + "/" + entry->d_name)) return false;
    }
    return true;
}

// Only one class of bits decides, with no fallback to the next: a file of mode 0066 owned by uid
// fails even though its group and others may read and write it. Only the one gid is compared,
// while permissionsFor takes a whole list of groups, and uid 0 gets no special treatment.
bool readWritable(const struct stat& status, int32_t uid, int32_t gid) {
    mode_t mode = status.st_mode;
    if (status.st_uid == static_cast<uid_t>(uid)) return (mode & S_IRUSR) && (mode & S_IWUSR);
    if (status.st_gid == static_cast<gid_t>(gid)) return (mode & S_IRGRP) && (mode & S_IWGRP);
    return (mode & S_IROTH) && (mode & S_IWOTH);
}

bool accessible(const std::string& path, int32_t uid, int32_t gid, int depth) {
    struct stat status;
    // stat follows links, so a link is judged by its target, and a dangling link anywhere in the
    // examined tree fails the whole check.
    if (::stat(path.c_str(), &status) != 0) return false;
    if (!readWritable(status, uid, gid)) return false;
    // Depth 0 judges the path alone. With depth 1 a directory's direct entries are judged too, but
    // they get depth 0 and are not entered.
    if (!S_ISDIR(status.st_mode) || depth <= 0) return true;
    return everyEntry(
        path, [&](const std::string& entry) { return accessible(entry, uid, gid, depth - 1); });
}

bool ownedBy(const std::string& path, int32_t uid) {
    struct stat status;
    // lstat reports a link as a link, so the descent ends there after comparing the link's own
    // owner. Links therefore cannot lead it round in a circle, which is why no depth limit is
    // needed.
    if (::lstat(path.c_str(), &status) != 0) return false;
    if (status.st_uid != static_cast<uid_t>(uid)) return false;
    if (!S_ISDIR(status.st_mode)) return true;
    return everyEntry(path, [&](const std::string& entry) { return ownedBy(entry, uid); });
}

}  // namespace

String resolveInPath(const char* name) {
    if (std::strchr(name, '/') != nullptr) return String(name);
    const char* path = std::getenv("PATH");
    if (path == nullptr) return String(name);
    std::string_view rest(path);
    for (;;) {
        size_t colon = rest.find(':');
        // Without a further colon, find gives npos and substr takes the whole remainder. For the
        // name "x", a PATH of "/usr/bin::/opt" is tried as "/usr/bin/x", "x" and "/opt/x".
        std::string candidate(rest.substr(0, colon));
        if (!candidate.empty()) candidate += '/';
        candidate += name;
        struct stat status;
        // Existence is enough for a match; neither the file type nor the execute bits are
        // examined.
        if (::stat(candidate.c_str(), &status) == 0) return String(std::string_view(candidate));
        // This must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last element forever.
        if (colon == std::string_view::npos) return String(name);
        rest.remove_prefix(colon + 1);
    }
}

int checkAccess(const char* path, int32_t uid, int32_t gid, int depth) {
    return accessible(path, uid, gid, depth) ? 0 : -1;
}

int checkOwner(const char* path, int32_t uid) {
    return ownedBy(path, uid) ? 0 : -1;
}

int permissionsFor(const char* path, int32_t uid, const std::vector<int32_t>& groups) {
    struct stat status;
    if (::stat(path, &status) != 0) return -1;
    const mode_t mode = status.st_mode;
    // The shift brings the chosen class down to the lowest three bits: mode 0750 gives 7 for the
    // owner, 5 for a group member and 0 for others.
    if (status.st_uid == static_cast<uid_t>(uid)) return static_cast<int>((mode >> 6) & 7);
    if (std::find(groups.begin(), groups.end(), static_cast<int32_t>(status.st_gid)) !=
        groups.end())
        return static_cast<int>((mode >> 3) & 7);
    return static_cast<int>(mode & 7);
}

String rawDeviceName(int n, const std::string& devDir) {
    const std::string scd = devDir + "/scd" + std::to_string(n);
    const std::string sr = devDir + "/sr" + std::to_string(n);
    struct stat status;
    // The sr name is chosen only when it exists and the scd name does not. With neither present
    // the scd name is returned, so callers get a name that may not exist.
    if (::stat(scd.c_str(), &status) != 0 && ::stat(sr.c_str(), &status) == 0)
        return String(sr.c_str());
    return String(scd.c_str());
}

// --- The checks of a reload that need the configuration ---------------------

namespace {

// The groups the server has when it runs as uid: its own when it already is
// that user (a service manager may have added some), else those of the group
// database.
std::vector<int32_t> serverGroups(const Config& config) {
    if (::geteuid() == static_cast<uid_t>(config.uid)) return processGroups();
    return memberGroups(config.user.cString(), config.gid);
}

// The file that stands for a simulated drive's raw device: the drive's image
// file, as the simulator's control program (lyrsim, beside the simulated
// cdrecord) names it. Empty when it cannot tell.
std::string simulatedNode(const String& cdrecordPath, const String& rawDevice) {
    std::string tool(cdrecordPath.cString());
    size_t slash = tool.rfind('/');
    // Keeps the slash when replacing the last component: "/usr/bin/cdrecord" becomes
    // "/usr/bin/lyrsim", and a bare "cdrecord" becomes a bare "lyrsim".
    tool = (slash == std::string::npos ? std::string() : tool.substr(0, slash + 1)) + "lyrsim";
    Process process(tool.c_str());
    process.addArg("image");
    process.addArg("%s", rawDevice.cString());
    process.start(nullptr, false);
    std::string node;
    // Only the first non-empty line is kept, but the output is read to its end before the result
    // is asked for. A non-zero result discards the line as well.
    while (const char* line = process.nextLine(0))
        if (node.empty()) node = line;
    if (process.getResult() != 0) return {};
    return node;
}

}  // namespace

// Has three outcomes: true when the tool will run with root rights, false when the server can
// execute it only with its own rights, and an exception when neither holds. After false, the
// device nodes themselves must be open to the server's user, which checkDeviceNodes tests.
bool Config::checkTool(const char* path) const {
    struct stat status;
    if (::stat(path, &status) != 0) throw Exception("Cannot find %s.", path);
    if (uid == 0) return true;  // the server runs as root: any tool runs with root rights
    // The set-user-id bit gives root rights only on a file that root owns, and the server must
    // also be allowed to execute it. With mode 4750 that takes a file group equal to gid, because
    // others have no execute bit.
    if (status.st_uid == 0 && (status.st_mode & S_ISUID)) {
        bool byGroup = (status.st_mode & S_IXGRP) && status.st_gid == static_cast<gid_t>(gid);
        bool byOthers = status.st_mode & S_IXOTH;
        if (byGroup || byOthers) return true;
        String fileGroup = groupName(static_cast<int32_t>(status.st_gid));
        throw Exception("Cannot run %s as root.", path)
            .setHint(
                "Try one of\n<ul>\n<li>set <b>group=%s</b> in %s</li>\n"
                "<li>set <b>user=root</b> in %s</li></ul>",
                fileGroup.cString(), configFile.cString(), configFile.cString());
    }
    // Without root rights the tool can still drive the devices when the
    // server's user may open their nodes (the cdrom group).
    if (permissionsFor(path, uid, serverGroups(*this)) & 1) return false;
    throw Exception("Cannot run %s as root.", path)
        .setHint(
            "Try one of\n<ul>\n<li>run<br>[chown root.%s %s<br>\nchmod 4750 %s]</li>\n"
            "<li>set <b>user=root</b> in %s</li></ul>",
            group.cString(), path, path, configFile.cString());
}

void Config::checkDeviceNodes() const {
    if (uid == 0 || toolWithoutRoot.isEmpty()) return;
    const bool simulation = getActiveBoolean("simulation");
    const std::vector<int32_t> groups = serverGroups(*this);
    std::vector<const String*> devices;
    for (int i = 0; i < writerCount; i++) devices.push_back(&writerRawDevices[i]);
    for (int i = 0; i < readerCount; i++) devices.push_back(&readerRawDevices[i]);
    for (const String* device : devices) {
        std::string node(device->cString());
        if (simulation) {
            node = simulatedNode(getActiveValue("cdrecordPath"), *device);
            // A drive whose medium was never written has no image yet: the
            // tools create it in the simulator's directory.
            struct stat status;
            if (!node.empty() && ::stat(node.c_str(), &status) != 0)
                node = node.substr(0, node.rfind('/'));
        }
        // An empty node means the simulator gave no usable answer; it counts as inaccessible and
        // appears as "?" in the message.
        const int permissions = node.empty() ? -1 : permissionsFor(node.c_str(), uid, groups);
        // The sign is tested first because -1 has all bits set and would pass the mask. Both read
        // (4) and write (2) are required: a group member gets 6 from mode 0660 and passes, but 4
        // from mode 0640 and fails.
        if (permissions >= 0 && (permissions & 6) == 6) continue;
        std::string shown(device->cString());
        if (simulation) shown += " (simulated by " + (node.empty() ? "?" : node) + ")";
        struct stat status;
        // The hint names the group that owns the node; "cdrom" stands in when the node is unknown
        // or cannot be examined.
        String nodeGroup = node.empty() || ::stat(node.c_str(), &status) != 0
                               ? String("cdrom")
                               : groupName(static_cast<int32_t>(status.st_gid));
        const char* tool = toolWithoutRoot.cString();
        throw Exception("Cannot run %s as root, and user %s cannot read and write %s (group %s).",
                        tool, user.cString(), shown.c_str(), nodeGroup.cString())
            .setHint(
                "Try one of\n<ul>\n<li>add user %s to group %s and restart the server<br>"
                "[adduser %s %s]</li>\n"
                "<li>make the tool set-user-id root: chown root.%s %s; chmod 4750 %s</li>\n"
                "<li>set <b>user=root</b> in %s</li></ul>",
                user.cString(), nodeGroup.cString(), user.cString(), nodeGroup.cString(),
                group.cString(), tool, tool, configFile.cString());
    }
}

// The first failing check throws, so one call reports one problem and the later paths stay
// unexamined.
void Config::checkPermissions() const {
    const char* u = user.cString();
    const char* g = group.cString();
    const char* file = configFile.cString();
    // Depth 0 leaves the contents of configDir out of the verdict, whereas the 1024 used for
    // logDir takes in the files below it.
    if (checkAccess(configDir.cString(), uid, gid, 0) != 0)
        throw Exception("configDir %s is not read and writable by user %s / group %s.",
                        configDir.cString(), u, g)
            .setHint("Try\n<ul>\n<li>run<br>[chown %s %s]</li></ul>", u, configDir.cString());
    if (checkAccess(accountsFile.cString(), uid, gid, 1024) != 0)
        throw Exception("accountsFile %s is not read and writable by user %s / group %s.",
                        accountsFile.cString(), u, g)
            .setHint("Try\n<ul>\n<li>run<br>[chown %s %s]</li></ul>", u, accountsFile.cString());
    if (checkAccess(logDir.cString(), uid, gid, 1024) != 0)
        throw Exception(
            "logDir %s or a file below it is not read and writable by user %s / group %s.",
            logDir.cString(), u, g)
            .setHint(
                "Try one of\n<ul>\n<li>change <b>logDir</b> in %s</li>\n"
                "<li>run<br>[chown %s %s -R]</li></ul>",
                file, u, logDir.cString());
    // Here ownership decides and the mode bits are not looked at: a spool file that is writable
    // through its group but owned by another user still fails.
    if (checkOwner(spoolDir.cString(), uid) != 0)
        throw Exception("spoolDir %s or a file below it is not owned by user %s.",
                        spoolDir.cString(), u)
            .setHint(
                "Try one of\n<ul>\n<li>change <b>spoolDir</b> in %s</li>\n"
                "<li>run<br>[chown %s %s -R]</li></ul>",
                file, u, spoolDir.cString());
}

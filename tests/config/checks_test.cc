// The environment checks: finding a program along PATH, whether a tool can run
// with root rights, and the access and owner checks of the server's files.
// The tests run as root and give their files other owners to see the checks
// answer for an unprivileged server.
#include "config/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "config/users.h"
#include "reload_fixture.h"

namespace {

// The ids the checks are asked about. The tests run as root, so they can give files to these
// numbers whether or not accounts with them exist.
constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;
// The group of files that the server's group has no claim on. Expected texts get its name from
// groupName, so they hold whether or not the system names this id.
constexpr gid_t kOtherGroup = 54321;

// Creates a file (or a directory) with the owner, group and mode; returns its path.
std::string make(const std::string& path, bool directory, uid_t owner, gid_t group, mode_t mode) {
    // The modes given here are provisional: mkdir and open are subject to the umask, while the
    // chmod below sets the exact mode. A directory must not exist yet, but an existing file is
    // truncated and reused. Failures are reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value, so the path comes back even then.
    if (directory)
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    else
        ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;  // after chown, which clears set-user-id
    return path;
}
// Returning the path lets a case table create a file and name it in one expression.
std::string file(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
    return make(path, false, owner, group, mode);
}
std::string directory(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
    return make(path, true, owner, group, mode);
}

// PATH belongs to the whole process, so a test that changes it would affect the tests after it.
// The fixture notes it before each test and puts it back afterwards.
class ChecksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        // Copied into a string, because the pointer from getenv may no longer hold once setenv has
        // replaced the variable.
        savedPath = path ? path : "";
        hadPath = path != nullptr;
    }
    void TearDown() override {
        // An unset PATH and an empty one are different states, so the empty savedPath alone could
        // not tell which to restore.
        if (hadPath)
            setenv("PATH", savedPath.c_str(), 1);
        else
            unsetenv("PATH");
    }
    // gtest builds a new fixture object for each test, so names such as f1 or d1 can be used again
    // in another test without meeting the earlier files.
    TempDir dir;
    std::string savedPath;
    bool hadPath = false;
};

}  // namespace

// The first directory along PATH that holds the name wins, and a name that is found nowhere comes
// back unchanged, as "nosuchprog" does.
TEST_F(ChecksTest, ResolveInPath) {
    std::string a = dir.file("a"), b = dir.file("b");
    ::mkdir(a.c_str(), 0755);
    ::mkdir(b.c_str(), 0755);
    // prog is only in b, so it is found past a. both is in a and b, so the order of PATH decides.
    // here is in the current directory and in b, so the result shows whether an empty element was
    // honoured.
    dir.write("b/prog", "");
    dir.write("a/both", "");
    dir.write("b/both", "");
    dir.write("here", "");
    dir.write("b/here", "");
    struct Case {
        const char* name;
        std::optional<std::string> path;  // none: PATH not set
        std::string result;
    } cases[] = {
        {"prog", a + ":" + b, b + "/prog"},
        {"both", b + ":" + a, b + "/both"},
        {"nosuchprog", a + ":" + b, "nosuchprog"},
        {"prog", std::nullopt, "prog"},
        {"./prog", a + ":" + b, "./prog"},  // a path is not looked up
        {"sub/prog", a + ":" + b, "sub/prog"},
        {"here", a + "::" + b, "here"},  // an empty element: the current directory
        {"here", a + ":" + b, b + "/here"},
    };
    // The empty PATH element means the current directory, so the test has to move to where "here"
    // lies. With PATH "a::b" the search then stops at the empty element and gives plain "here";
    // with "a:b" it goes on to b/here.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " PATH=" + c.path.value_or("(unset)"));
        if (c.path)
            setenv("PATH", c.path->c_str(), 1);
        else
            unsetenv("PATH");
        // EXPECT rather than ASSERT: a mismatch must not leave the test before the chdir back
        // below.
        EXPECT_EQ(resolveInPath(c.name).cString(), c.result);
    }
    // The working directory is shared by the whole process, like PATH, but the fixture does not
    // restore it.
    ASSERT_EQ(chdir(cwd), 0);
}

// The user and group are arguments, so root can ask on behalf of an unprivileged user; the
// kernel's own answer to root would hide nearly every refusal. One class of bits decides, as in
// the kernel: mode 0066 owned by kUser is refused, since the owner digit is 0, although group and
// others could read and write.
TEST_F(ChecksTest, CheckAccess) {
    const std::string& t = dir.path();
    struct Case {
        const char* what;
        // Builds the files of the case and returns the path to check. It runs in the loop, so a
        // failure while creating them is reported under the name of its case.
        std::function<std::string()> make;
        // How many levels of entries below the path are tested; 0 tests the path alone.
        int depth;
        int result;
    } cases[] = {
        {"missing", [&] { return t + "/missing"; }, 0, -1},
        {"owner may read and write", [&] { return file(t + "/f1", kUser, kGroup, 0600); }, 0, 0},
        {"owner may only read", [&] { return file(t + "/f2", kUser, kGroup, 0400); }, 0, -1},
        {"the owner bits decide for the owner",
         [&] { return file(t + "/f3", kUser, kGroup, 0066); }, 0, -1},
        {"group may read and write", [&] { return file(t + "/f4", 0, kGroup, 0060); }, 0, 0},
        {"the group bits decide for the group", [&] { return file(t + "/f5", 0, kGroup, 0006); }, 0,
         -1},
        {"others may read and write", [&] { return file(t + "/f6", 0, 0, 0006); }, 0, 0},
        {"others may only write", [&] { return file(t + "/f7", 0, 0, 0002); }, 0, -1},
        {"execute is not needed",
         [&] {
             // Mode 0600 leaves out the execute bit that searching a directory normally needs. The
             // result must still be 0, both for the directory and for the entry in it.
             std::string d = directory(t + "/d1", kUser, kGroup, 0600);
             file(d + "/ok", kUser, kGroup, 0600);
             return d;
         },
         1, 0},
        {"depth 0 does not look inside",
         [&] {
             // bad is root's with mode 0600, so kUser cannot reach it. It goes unnoticed here only
             // because the depth is 0.
             std::string d = directory(t + "/d2", kUser, kGroup, 0700);
             file(d + "/bad", 0, 0, 0600);
             return d;
         },
         0, 0},
        {"depth 1 tests the entries",
         [&] {
             // One entry that fails is enough to refuse the directory, even beside one that
             // passes.
             std::string d = directory(t + "/d3", kUser, kGroup, 0700);
             file(d + "/ok", kUser, kGroup, 0600);
             file(d + "/bad", 0, 0, 0600);
             return d;
         },
         1, -1},
        {"depth 1 stops above the second level",
         [&] {
             // sub is on level 1 and sub/bad on level 2, so depth 1 passes this tree. The next
             // case builds the same tree and fails it with depth 2.
             std::string d = directory(t + "/d4", kUser, kGroup, 0700);
             directory(d + "/sub", kUser, kGroup, 0700);
             file(d + "/sub/bad", 0, 0, 0600);
             return d;
         },
         1, 0},
        {"depth 2 reaches the second level",
         [&] {
             std::string d = directory(t + "/d5", kUser, kGroup, 0700);
             directory(d + "/sub", kUser, kGroup, 0700);
             file(d + "/sub/bad", 0, 0, 0600);
             return d;
         },
         2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.make();
        EXPECT_EQ(checkAccess(path.c_str(), kUser, kGroup, c.depth), c.result);
    }
}

// The old scd name wins where it exists; a system with only srN gets srN.
TEST_F(ChecksTest, RawDeviceName) {
    const std::string& t = dir.path();
    // Ordinary files serve as nodes here. Number 0 has both names, number 1 only the sr name, and
    // number 2 has neither, in which case the scd name is still returned.
    file(t + "/scd0", 0, 0, 0660);
    file(t + "/sr0", 0, 0, 0660);
    file(t + "/sr1", 0, 0, 0660);
    EXPECT_STREQ(rawDeviceName(0, t).cString(), (t + "/scd0").c_str());
    EXPECT_STREQ(rawDeviceName(1, t).cString(), (t + "/sr1").c_str());
    EXPECT_STREQ(rawDeviceName(2, t).cString(), (t + "/scd2").c_str());
}

// Only the owner counts: f2 has the server's group and mode 0777 and is still refused. There is no
// depth argument, and the whole tree below the path is examined.
TEST_F(ChecksTest, CheckOwner) {
    const std::string& t = dir.path();
    // lchown changes the link itself; chown would follow it and change the target's owner, so link
    // and target could not have different owners.
    auto link = [](const std::string& target, const std::string& path, uid_t owner) {
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        EXPECT_EQ(::lchown(path.c_str(), owner, kGroup), 0);
        return path;
    };
    struct Case {
        const char* what;
        std::function<std::string()> make;
        int result;
    } cases[] = {
        {"missing", [&] { return t + "/missing"; }, -1},
        {"owned", [&] { return file(t + "/f1", kUser, 0, 0); }, 0},
        {"owned by another", [&] { return file(t + "/f2", 0, kGroup, 0777); }, -1},
        {"a tree owned throughout",
         [&] {
             std::string d = directory(t + "/d1", kUser, 0, 0700);
             directory(d + "/a", kUser, 0, 0700);
             directory(d + "/a/b", kUser, 0, 0700);
             file(d + "/a/b/c", kUser, 0, 0600);
             return d;
         },
         0},
        {"a file deep below owned by another",
         [&] {
             // Everything but c belongs to kUser, including its neighbour ok, so the walk has to
             // reach the third level and look at each entry there.
             std::string d = directory(t + "/d2", kUser, 0, 0700);
             directory(d + "/a", kUser, 0, 0700);
             directory(d + "/a/b", kUser, 0, 0700);
             file(d + "/a/b/ok", kUser, 0, 0600);
             file(d + "/a/b/c", 0, 0, 0600);
             return d;
         },
         -1},
        {"a link is examined itself",
         [&] { return link(file(t + "/f3", 0, 0, 0600), t + "/l1", kUser); }, 0},
        {"a link owned by another",
         [&] { return link(file(t + "/f4", kUser, 0, 0600), t + "/l2", 0); }, -1},
        {"a link to a foreign directory is not followed",
         [&] {
             // foreign lies beside d3, not in it, and is reached only through the link. Following
             // the link would meet root's directory and file and give -1; looking at the link
             // alone finds kUser and gives 0.
             std::string d = directory(t + "/d3", kUser, 0, 0700);
             std::string foreign = directory(t + "/foreign", 0, 0, 0700);
             file(foreign + "/x", 0, 0, 0600);
             link(foreign, d + "/in", kUser);
             return d;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.make();
        EXPECT_EQ(checkOwner(path.c_str(), kUser), c.result);
    }
}

// The ids decide whether the tool can run, while the user and group strings only appear in the
// texts. That is why invented names can go with kUser and kGroup.
TEST_F(ReloadTest, CheckTool) {
    auto config = load("");
    config->uid = kUser;
    config->gid = kGroup;
    config->user = "lyruser";
    config->group = "lyrgroup";
    const std::string cfg = configPath;
    // The hint for a tool that lacks set-user-id root and that the server's user may not execute:
    // give it to root and the server's group with mode 4750, or run the server as root.
    auto notRoot = [&](const std::string& path) {
        return "Try one of\n<ul>\n<li>run<br>[chown root.lyrgroup " + path + "<br>\nchmod 4750 " +
               path + "]</li>\n<li>set <b>user=root</b> in " + cfg + "</li></ul>";
    };
    // The hint for a tool that is set-user-id root but not executable by the server. It names the
    // tool's own group, taken from the file, not the configured one.
    auto notGroup = [&](gid_t group) {
        return "Try one of\n<ul>\n<li>set <b>group=" + std::string(groupName(group).cString()) +
               "</b> in " + cfg + "</li>\n<li>set <b>user=root</b> in " + cfg + "</li></ul>";
    };
    std::string t = dir.path();
    const std::string ok = "(no error)";
    // rootRights: what checkTool answers when it accepts the tool.
    struct Case {
        const char* what;
        // These files are made while the table is filled, before the loop starts, so all of them
        // exist at once and each needs a name of its own.
        std::string path;
        int32_t uid;
        std::string message;
        std::string hint;
        // False for an accepted tool without root rights as well as for a refused one; the message
        // tells the two apart. Being set-user-id is not enough: t3 has mode 04700 but belongs to
        // kUser, so running it gives no root rights.
        bool rootRights;
    } cases[] = {
        {"missing", t + "/missing", kUser, "Cannot find " + t + "/missing.", "", false},
        {"missing, as root", t + "/missing", 0, "Cannot find " + t + "/missing.", "", false},
        {"as root anything runs", file(t + "/t1", kUser, kOtherGroup, 0), 0, ok, "", true},
        {"set-user-id root, executable by the server's group", file(t + "/t4", 0, kGroup, 04750),
         kUser, ok, "", true},
        {"set-user-id root, executable by others", file(t + "/t5", 0, kOtherGroup, 04701), kUser,
         ok, "", true},
        {"set-user-id root, executable by another group only", file(t + "/t6", 0, kOtherGroup, 04750),
         kUser, "Cannot run " + t + "/t6 as root.", notGroup(kOtherGroup), false},
        {"set-user-id root, the server's group may not execute", file(t + "/t7", 0, kGroup, 04740),
         kUser, "Cannot run " + t + "/t7 as root.", notGroup(kGroup), false},
        // Without root rights: fine when the server's user may execute it
        // (the device nodes are checked once the devices are known).
        {"not set-user-id, executable by others", file(t + "/t2", 0, kOtherGroup, 0755), kUser, ok,
         "", false},
        {"not set-user-id, executable by the server's group", file(t + "/t8", 0, kGroup, 0750),
         kUser, ok, "", false},
        {"set-user-id but not root's, the server's own", file(t + "/t3", kUser, kGroup, 04700),
         kUser, ok, "", false},
        {"not executable by the server's user", file(t + "/t9", 0, kOtherGroup, 0750), kUser,
         "Cannot run " + t + "/t9 as root.", notRoot(t + "/t9"), false},
        {"owner bits decide for the owner", file(t + "/t10", kUser, kGroup, 0655), kUser,
         "Cannot run " + t + "/t10 as root.", notRoot(t + "/t10"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One config serves all cases and only the uid changes. With uid 0 even t1 with mode 0 is
        // accepted, but a missing file is refused all the same.
        config->uid = c.uid;
        // These values stand when checkTool does not throw. When it does, the assignment to
        // rootRights is skipped and it stays false.
        std::string message = ok, hint;
        bool rootRights = false;
        try {
            rootRights = config->checkTool(c.path.c_str());
        } catch (const Exception& e) {
            message = e.getMessage().cString();
            hint = e.getHint().cString();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(hint, c.hint);
        EXPECT_EQ(rootRights, c.rootRights);
    }
}

// A tool without root rights reaches the drives through their nodes: every
// writer's and reader's raw device must be readable and writable by the
// server's user, as owner or through one of its groups.
TEST_F(ReloadTest, CheckDeviceNodes) {
    const std::string t = dir.path();
    const std::string cdrecord = "/usr/bin/cdrecord";
    const std::string other = groupName(kOtherGroup).cString();
    // The group in the text is that of the node. Where the node does not exist there is no group
    // to read, and the case for it expects "cdrom".
    auto refused = [&](const std::string& node, const std::string& group) {
        return "Cannot run " + cdrecord + " as root, and user lyruser cannot read and write " +
               node + " (group " + group + ").";
    };
    const std::string ok = "(no error)";
    struct Case {
        const char* what;
        int32_t uid;
        // Empty means that no tool depends on the nodes, so n9, which only root may open, raises
        // no complaint. With uid 0 the nodes are no obstacle either, as n10 shows.
        std::string tool;  // the tool without root rights; empty: none
        // Both reading and writing are needed, and one class of bits decides. n5 with 0644 gives
        // the group only reading; n6 with 0466 gives its owner only reading, although group and
        // others have more.
        std::string writer, reader;
        std::string message;
    } cases[] = {
        {"owned by the server's user", kUser, cdrecord, file(t + "/n1", kUser, 0, 0600), "", ok},
        {"through the server's group", kUser, cdrecord, file(t + "/n2", 0, kGroup, 0660), "", ok},
        {"open to everyone", kUser, cdrecord, file(t + "/n3", 0, kOtherGroup, 0666), "", ok},
        {"another group", kUser, cdrecord, file(t + "/n4", 0, kOtherGroup, 0660), "",
         refused(t + "/n4", other)},
        {"the group may only read", kUser, cdrecord, file(t + "/n5", 0, kGroup, 0644), "",
         refused(t + "/n5", groupName(kGroup).cString())},
        {"the owner bits decide for the owner", kUser, cdrecord, file(t + "/n6", kUser, kGroup, 0466),
         "", refused(t + "/n6", groupName(kGroup).cString())},
        {"a reader is checked too", kUser, cdrecord, file(t + "/n7", kUser, 0, 0600),
         file(t + "/n8", 0, kOtherGroup, 0600), refused(t + "/n8", other)},
        {"a missing node", kUser, cdrecord, t + "/none", "", refused(t + "/none", "cdrom")},
        {"every tool runs with root rights", kUser, "", file(t + "/n9", 0, 0, 0600), "", ok},
        {"the server runs as root", 0, cdrecord, file(t + "/n10", 0, 0, 0600), "", ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = load("");
        config->uid = c.uid;
        config->gid = kGroup;
        config->user = "lyruser";
        config->group = "lyrgroup";
        // Set directly instead of through checkTool, so the test does not depend on whether the
        // system has cdrecord or on the mode it has there.
        config->toolWithoutRoot = c.tool.c_str();
        config->writerCount = 1;
        config->writerRawDevices[0] = c.writer.c_str();
        // A case without a reader gets a count of 0, so the empty name stored below is not taken
        // for a drive.
        config->readerCount = c.reader.empty() ? 0 : 1;
        config->readerRawDevices[0] = c.reader.c_str();
        std::string message = ok, hint;
        try {
            config->checkDeviceNodes();
        } catch (const Exception& e) {
            message = e.getMessage().cString();
            hint = e.getHint().cString();
        }
        EXPECT_EQ(message, c.message);
        if (message != ok) {
            // One command in brackets: the page shows it in a box.
            EXPECT_NE(hint.find("[adduser lyruser "), std::string::npos) << hint;
            EXPECT_EQ(std::count(hint.begin(), hint.end(), '['), 1) << hint;
            // The other way out, making the tool set-user-id root, must be offered too, with the
            // path of the tool concerned.
            EXPECT_NE(hint.find("chmod 4750 " + cdrecord), std::string::npos) << hint;
        }
    }
}

// With simulation on, a drive's node is the simulator's image file of it (or
// the simulator's directory while the drive has none), as lyrsim names it.
TEST_F(ReloadTest, CheckDeviceNodesOfSimulatedDrives) {
    const std::string t = dir.path();
    // kUser gets in through the group digit of 0770, as the directory itself belongs to root.
    const std::string sim = directory(t + "/sim", 0, kGroup, 0770);
    tool("lyrsim");
    answer("lyrsim", "image /dev/scd0", sim + "/drive-0.0.0.img\n");
    answer("lyrsim", "image /dev/scd1", sim + "/drive-0.1.0.img\n");
    // Only the second drive has an image, and its group is foreign to the server. drive-0.0.0.img
    // is deliberately not created.
    file(sim + "/drive-0.1.0.img", 0, kOtherGroup, 0660);
    auto config = load("simulation=on\ncdrecordPath=" + bin + "/cdrecord-dummy\n");
    config->uid = kUser;
    config->gid = kGroup;
    config->user = "lyruser";
    config->toolWithoutRoot = (bin + "/cdrecord-dummy").c_str();
    config->writerCount = 1;
    config->writerRawDevices[0] = "/dev/scd0";  // no image yet: the directory counts
    EXPECT_EQ(failureOf([&] { config->checkDeviceNodes(); }), "(no error)");
    // The first drive has just passed and stays in place, so the failure below can only come from
    // the second. Its message names both the device and the image that stands for it.
    config->writerCount = 2;
    config->writerRawDevices[1] = "/dev/scd1";
    EXPECT_EQ(failureOf([&] { config->checkDeviceNodes(); }),
              "Cannot run " + bin + "/cdrecord-dummy as root, and user lyruser cannot read and "
              "write /dev/scd1 (simulated by " + sim + "/drive-0.1.0.img) (group " +
                  std::string(groupName(kOtherGroup).cString()) + ").");
}

TEST_F(ReloadTest, CheckPermissions) {
    auto config = load("");
    config->uid = kUser;
    config->gid = kGroup;
    config->user = "lyruser";
    config->group = "lyrgroup";
    const std::string accounts = etc + "/accounts";
    // Everything the server touches belongs to it.
    auto allGood = [&] {
        // Run before each case, this also repairs what the last one spoiled: it writes accounts
        // again if it was unlinked and gives every listed path back to kUser.
        dir.write("etc/accounts", "");
        dir.write("log/log", "");
        dir.write("spool/s1/track", "");
        for (const std::string& p :
             {etc, accounts, log, log + "/log", spool, spool + "/s1", spool + "/s1/track"}) {
            EXPECT_EQ(::chown(p.c_str(), kUser, kGroup), 0) << p;
            EXPECT_EQ(::chmod(p.c_str(), 0700), 0) << p;
        }
    };
    const std::string cfg = configPath;
    struct Case {
        const char* what;
        // Breaks one thing in a tree that is otherwise in order, so the message shows which check
        // noticed it.
        std::function<void()> spoil;
        std::string message;
        // configDir and accountsFile have a single remedy. For logDir and spoolDir the setting can
        // be changed instead, and the chown carries -R because the fault may lie in any file
        // below.
        std::string hint;
    } cases[] = {
        {"all in order", [] {}, "(no error)", ""},
        {"configDir", [&] { EXPECT_EQ(::chown(etc.c_str(), 0, 0), 0); },
         "configDir " + etc + "/ is not read and writable by user lyruser / group lyrgroup.",
         "Try\n<ul>\n<li>run<br>[chown lyruser " + etc + "/]</li></ul>"},
        {"accountsFile missing", [&] { ::unlink(accounts.c_str()); },
         "accountsFile " + accounts + " is not read and writable by user lyruser / group lyrgroup.",
         "Try\n<ul>\n<li>run<br>[chown lyruser " + accounts + "]</li></ul>"},
        {"a file below logDir", [&] { file(log + "/connects", 0, 0, 0600); },
         "logDir " + log +
             " or a file below it is not read and writable by user lyruser / group lyrgroup.",
         "Try one of\n<ul>\n<li>change <b>logDir</b> in " + cfg +
             "</li>\n<li>run<br>[chown lyruser " + log + " -R]</li></ul>"},
        {"a file deep below spoolDir",
         [&] { EXPECT_EQ(::chown((spool + "/s1/track").c_str(), 0, kGroup), 0); },
         "spoolDir " + spool + " or a file below it is not owned by user lyruser.",
         "Try one of\n<ul>\n<li>change <b>spoolDir</b> in " + cfg +
             "</li>\n<li>run<br>[chown lyruser " + spool + " -R]</li></ul>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((log + "/connects").c_str());
        // allGood does not cover log/connects, so the file is unlinked first; left behind, it
        // would make the spoolDir case fail on logDir. In the rounds where it does not exist the
        // unlink fails harmlessly.
        allGood();
        c.spoil();
        std::string message = "(no error)", hint;
        try {
            config->checkPermissions();
        } catch (const Exception& e) {
            message = e.getMessage().cString();
            hint = e.getHint().cString();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(hint, c.hint);
    }
}

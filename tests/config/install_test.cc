// The start-up steps run as root: the private set-user-id copy of cdrdao and
// handing the log files to the server's user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "reload_fixture.h"
#include "support/log_capture.h"

namespace {

constexpr gid_t kGroup = 54321;

struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

}  // namespace

TEST_F(ReloadTest, InstallCdrdaoCopiesWithModeOwnerAndTimes) {
    const std::string program = "#!/bin/sh\necho cdrdao stand-in\n";
    std::string source = dir.write("bin/cdrdao", program);
    ASSERT_EQ(::chmod(source.c_str(), 0755), 0);
    const struct timespec times[2] = {{1000000005, 250},
                                      {1000000000, 125000}};  // access, modification
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    // Whatever is in the way is replaced, a directory too.
    dir.write("home/bin/cdrdao/old", "old");

    auto config = load("");
    config->cdrdaoPath = "cdrdao";  // found along PATH, in bin before the system's
    config->gid = kGroup;
    LogCapture logged(4);
    config->installCdrdao();

    const std::string target = home + "/bin/cdrdao";
    EXPECT_EQ(config->cdrdaoPath.cString(), target);
    struct stat status = statusOf(target);  // before reading changes its access time
    EXPECT_EQ(TempDir::read(target), program);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 04710u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, kGroup);
    EXPECT_EQ(status.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(status.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(status.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(statusOf(home + "/bin").st_mode & 07777, 0755u);
    EXPECT_TRUE(logged.contains(" L4 cp -p " + source + " " + target + "\n")) << logged.text();
}

TEST_F(ReloadTest, InstallCdrdaoReplacesALinkedBinDirectory) {
    // A bin that is a link must not lead root to remove or write elsewhere.
    std::string victim = dir.write("elsewhere/cdrdao", "victim");
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (home + "/bin").c_str()), 0);
    std::string source = dir.write("bin/cdrdao", "program");
    auto config = load("");
    config->cdrdaoPath = source.c_str();
    config->installCdrdao();

    EXPECT_EQ(TempDir::read(victim), "victim");
    EXPECT_TRUE(S_ISDIR(statusOf(home + "/bin").st_mode));
    EXPECT_EQ(TempDir::read(home + "/bin/cdrdao"), "program");
}

TEST_F(ReloadTest, InstallCdrdaoLeavesAMissingProgramAlone) {
    ::mkdir(dir.file("notaprogram").c_str(), 0755);
    for (std::string path :
         {std::string("nosuchcdrdao"), dir.file("notaprogram"), dir.file("bin/")}) {
        SCOPED_TRACE(path);
        auto config = load("");
        config->cdrdaoPath = path.c_str();
        config->installCdrdao();
        EXPECT_EQ(config->cdrdaoPath.cString(), path);
        struct stat status;
        EXPECT_NE(::lstat((home + "/bin").c_str(), &status), 0);
    }
}

TEST_F(ReloadTest, ChownLogFiles) {
    std::string connects = dir.write("log/connects", "");
    std::string other = dir.write("other", "");
    ASSERT_EQ(::symlink(other.c_str(), (log + "/log").c_str()), 0);
    std::string records = dir.write("log/sessions", "");
    auto config = load("");
    config->uid = 1000;
    config->gid = kGroup;
    config->chownLogFiles();

    EXPECT_EQ(statusOf(connects).st_uid, 1000u);
    EXPECT_EQ(statusOf(connects).st_gid, kGroup);
    // A link named log is changed itself; the file it names stays root's.
    EXPECT_EQ(statusOf(log + "/log").st_uid, 1000u);
    EXPECT_EQ(statusOf(other).st_uid, 0u);
    EXPECT_EQ(statusOf(records).st_uid, 0u);

    ::unlink(connects.c_str());
    config->chownLogFiles();  // a missing file is no error
}

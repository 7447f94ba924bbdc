// scripts/demo refuses a port that another program holds, before it builds
// or starts anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/loopback.h"
#include "support/temp_dir.h"

TEST(Demo, RefusesAPortThatIsTakenAndNamesItsHolder) {
    Descriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    // The port field stays 0, so the kernel picks a free port at bind and the test needs no fixed
    // number; the real one is asked for afterwards.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    const std::string port = std::to_string(lyrtest::boundPort(holder.get()));
    TempDir dir;
    const std::string instance = dir.file("instance");
    // The shell joins stderr to stdout and then echoes the exit status, so one pipe carries both
    // the refusal and the status to compare.
    const std::string command = "PORT=" + port + " INSTANCE=" + instance + " BUILD_DIR=never " +
                                LYR_SOURCE_DIR + "/scripts/demo 2>&1; echo \"status $?\"";
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string out;
    char piece[512];
    while (size_t n = std::fread(piece, 1, sizeof piece, run)) out.append(piece, n);
    ::pclose(run);
    // The holder is this test program; ss names the processes of other
    // users only to root.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // Linux keeps at most 15 characters of a process name, so the program's file name is cut to
    // match what ss can report.
    const std::string by =
        " by " + self.substr(0, 15) + " (process " + std::to_string(getpid()) + ")";
    const std::string refusal = "scripts/demo: port " + port + " is taken" + by +
                                ": stop it, or choose another port (PORT=12500 scripts/demo)\n"
                                "status 1\n";
    // Root must always see the holder named. Another user may get the message without the " by
    // ..." part, but if that part is there it must be exact.
    if (getuid() == 0 || out.find(" by ") != std::string::npos)
        EXPECT_EQ(out, refusal);
    else
        EXPECT_EQ(out, std::string(refusal).erase(refusal.find(by), by.size()));
    // Nothing was built or made.
    EXPECT_FALSE(std::filesystem::exists(instance));
    // BUILD_DIR was given as the relative name "never", so a build begun in the source directory
    // would have left this path behind.
    EXPECT_FALSE(std::filesystem::exists(std::string(LYR_SOURCE_DIR) + "/never"));
}

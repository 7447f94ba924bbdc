// The record files a running server writes under logDir.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "integration/server_fixture.h"

namespace lyrtest {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Records : public RunningServer {
  protected:
    // Waits until logDir/name holds at least `lines` lines; its text.
    std::string waitForLines(const std::string& name, int lines) const {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + scaledWait(std::chrono::seconds(30));
        while (std::chrono::steady_clock::now() < deadline) {
            text = fileText(instance->logDir() + "/" + name);
            if (std::count(text.begin(), text.end(), '\n') >= lines) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }
};

// The dump of an unknown command holds that line and zeros: nothing of the
// longer login line before it, whose password the dispatcher masked in place.
TEST_F(Records, TheDumpOfAnUnknownCommandHoldsNoEarlierPassword) {
    startServer();
    auto client = connect();
    client->command("login alice a-rather-long-secret-password");
    EXPECT_EQ(client->final("xyzzy"), "ERR unknown command");
    const std::string dir = instance->logDir() + "/lineStr";
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        dumps.push_back(fileText(entry.path()));
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].size(), 1024u);
    EXPECT_EQ(dumps[0].substr(0, 6), std::string("xyzzy\0", 6));
    EXPECT_EQ(dumps[0].find_first_not_of('\0', 5), std::string::npos);
}

// One line per ended connection; a user text that tries to start a line of
// its own stays one field.
TEST_F(Records, EveryConnectionLeavesOneLine) {
    startServer();
    {
        auto client = connect();
        EXPECT_EQ(client->final("user noID bob"), "OK ");
        EXPECT_EQ(client->final("quit"), "OK ");
    }
    // The line is written once the connection's thread ends, which may be
    // after the next connection began.
    waitForLines("connects", 1);
    {
        auto client = connect();
        EXPECT_EQ(client->final("setProtocol 4"), "OK ");
        EXPECT_EQ(client->final("user noID a%0A20021224%2012:00:00%20root"), "OK ");
    }
    const std::string text = waitForLines("connects", 2);
    const std::regex line(
        "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} (\\S+) +00:00:0[0-9] +0\n"
        "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} (\\S+) +00:00:0[0-9] +0\n");
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(text, fields, line)) << text;
    EXPECT_EQ(fields[1], "unknown-bob");
    EXPECT_EQ(fields[2], "unknown-a_20021224_12:00:00_root");
    EXPECT_EQ(text.find("unknown-bob          00"), 18u) << text;  // padded to 20
}

}  // namespace
}  // namespace lyrtest

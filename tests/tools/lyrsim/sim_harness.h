// The fixture of the simulator tests: a temporary directory holding the
// simulator's state (LYRSIM_DIR) and the files a test makes, and helpers
// that run the simulator's programs (and genisoimage, isoinfo) as child
// processes with their output merged as a reader of both streams sees it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lyrsim_test {

struct Result {
    int status = -1;
    std::string output;  // standard output and standard error, merged
    double seconds = 0;  // how long the program ran

    std::vector<std::string> lines() const;
    bool has(const std::string& line) const;
    // Index of the first line equal to `line`, or -1.
    int indexOf(const std::string& line) const;
    // Index of the first line that contains `text`, or -1.
    int find(const std::string& text) const;
};

// The four answers a medium probe reads from a "-inq -V" trace: TEST UNIT
// READY (operation code 0) completed without sense data, or its sense data
// say becoming ready, no medium, no medium with the tray closed.
struct Probe {
    bool unitReady = false;
    bool becomingReady = false;
    bool mediumAbsent = false;
    bool trayClosed = false;
    bool operator==(const Probe&) const = default;
};
Probe interpretProbe(const std::string& trace);

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs a program of the simulator (by its name in the tool folder) or any
    // other program along PATH (names with a "/" as they are).
    Result run(const std::vector<std::string>& argv, const std::string& stdinPath = "/dev/null",
               const std::string& cwd = "");
    // `lyrsim` with the words; the test fails unless it ends with status 0.
    std::string lyrsim(const std::vector<std::string>& words);

    // A path inside the test's directory.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Makes a directory with the files (name: content) and an ISO image of it
    // made by genisoimage; returns the image's path.
    std::string makeTree(const std::string& name, const std::map<std::string, std::string>& files);
    std::string makeIso(const std::string& name, const std::map<std::string, std::string>& files);
    // The image file of a simulated drive.
    std::string image(const std::string& device);
    static std::string read(const std::string& file);
    static void write(const std::string& file, const std::string& content);
    // n bytes that differ from block to block.
    static std::string pattern(size_t n, char seed);

    std::string dir_;
    std::string stateDir_;
};

}  // namespace lyrsim_test

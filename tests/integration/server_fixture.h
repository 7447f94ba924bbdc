// Helpers of the integration tests: a running instance of the real server
// and the lines of its log.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/instance.h"

namespace lyrtest {

using Lines = std::vector<std::string>;

// The log's lines without their "HHMMSS Tnnnnn Ln " prefix.
inline Lines logBodies(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t level = line.find(" L", 7);
        if (line.size() > 8 && line[6] == ' ' && line[7] == 'T' && level != std::string::npos &&
            level + 4 <= line.size() && line[level + 3] == ' ')
            line.erase(0, level + 4);
        out.push_back(line);
    }
    return out;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Fails the test when the server (a sanitizer build) reported a fault.
inline void expectNoSanitizerReport(const TestInstance& instance) {
    const std::string output = instance.output();
    EXPECT_EQ(output.find("WARNING: ThreadSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("ERROR: AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
}

// A test with one running server; settings override the instance's defaults.
class RunningServer : public ::testing::Test {
  protected:
    void startServer(const std::map<std::string, std::string>& settings = {}) {
        instance = std::make_unique<TestInstance>(settings);
        ASSERT_TRUE(instance->start()) << instance->output();
    }
    void TearDown() override {
        if (instance) {
            EXPECT_EQ(instance->stop(), 0) << instance->output();
            expectNoSanitizerReport(*instance);
        }
    }
    // A client past its greeting.
    std::unique_ptr<LineClient> connect() {
        auto client = std::make_unique<LineClient>(instance->port());
        Lines greeting = client->readReply();
        EXPECT_EQ(greeting.back(), "OK connected");
        return client;
    }
    // The simulator's control command on this instance's bus with args; its
    // output. A failure fails the test.
    std::string lyrsim(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"lyrsim"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(instance->runTool(argv, &out), 0) << out;
        return out;
    }

    std::unique_ptr<TestInstance> instance;
};

}  // namespace lyrtest

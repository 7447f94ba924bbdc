// A temporary configuration directory for the Config tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/exception.h"

// Gives each test a fresh directory with a config path inside it, and undoes afterwards what
// loading does to the process. SetUp makes the directory and keeps HOME, tests write text to the
// path and build a Config from it through loadText, and TearDown restores HOME and deletes the
// tree. The static helpers turn files, listings and a Config's error into plain strings that can
// be compared.
class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lyrconfig.XXXXXX";
        // mkdtemp fills in the X's in place, so pattern must be a writable array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/config";
        // Loading a homeDir line sets HOME; keep the test process's own.
        const char* home = getenv("HOME");
        if (home) savedHome = home;
    }
    void TearDown() override {
        if (savedHome.empty())
            unsetenv("HOME");
        else
            setenv("HOME", savedHome.c_str(), 1);
        std::filesystem::remove_all(dir);
    }

    static void writeFile(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A Config loaded from a file holding `text`.
    std::unique_ptr<Config> loadText(const std::string& text) {
        writeFile(path, text);
        return std::make_unique<Config>(path.c_str());
    }
    static std::string errorOf(const Config& c) {
        return c.error ? c.error->getMessage().cString() : "(no error)";
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        // A newline at the end adds no empty element: "a\n\nb\n" gives "a", "" and "b".
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::string dir;
    std::string path;
    std::string savedHome;
};

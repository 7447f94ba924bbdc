/*
 * Gives the recording tests a scratch directory and builds configuration, log and plain files
 * inside it. A test gets a Config from makeConfig, changes it and then publishes it; openLog and
 * closeLog bracket the part whose log is captured.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/process.h"

TempDir::TempDir() {
    char name[] = "/tmp/lyr-recording-XXXXXX";
    // mkdtemp replaces the X characters in name itself, so path_ must be taken after the call.
    // ADD_FAILURE records the failure without leaving the constructor.
    if (!mkdtemp(name)) ADD_FAILURE() << "mkdtemp failed";
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<Config> makeConfig(const TempDir& dir) {
    writeFile(dir.file("config"), "");
    auto config = std::make_shared<Config>(dir.file("config").c_str());
    config->logDir = dir.path().c_str();
    config->debug = "";
    config->logLevel = 1;
    return config;
}

void publishConfig(std::shared_ptr<Config> config) {
    Config::publish(std::move(config));
}

void openLog(const TempDir& dir, int logLevel, const char* debug) {
    Log::configure(logLevel, debug);
    Log::open(false, dir.path().c_str());
}

void closeLog() {
    Log::close();
    // Puts level and categories back so that the next test does not inherit them.
    Log::configure(1, "");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, bool executable) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The inner scope has closed the stream by now, so the text is written out before the mode
    // changes.
    if (executable) chmod(path.c_str(), 0755);
}

std::vector<std::string> allLines(Process& process) {
    std::vector<std::string> lines;
    while (const char* line = process.nextLine(0)) lines.emplace_back(line);
    return lines;
}

std::string transcript(const char* name) {
    return std::string(LYR_SOURCE_DIR) + "/tests/fixtures/tool-output/" + name;
}

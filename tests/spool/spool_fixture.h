// A temporary spool with a published configuration, a Store on it, and
// connections (Servers on socket pairs) that own sessions.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/descriptor.h"
#include "protocol/server.h"
#include "recording/scheduling.h"
#include "spool/session.h"
#include "spool/store.h"
#include "support/byte_input.h"
#include "support/log_capture.h"
#include "support/paired_server.h"
#include "support/temp_dir.h"

namespace spooltest {

using Lines = std::vector<std::string>;

// A Server on one end of a socket pair; the test reads the other end.
struct Connection : PairedServer {
    Connection() { openPair(); }
};

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        spool = dir.file("spool");
        exportDir = dir.file("export");
        std::filesystem::create_directories(spool);
        std::filesystem::create_directories(exportDir);
        configure();
    }
    // Publishes a configuration: the fixture's defaults, then the settings
    // given, then adjust (for the fields that the reload detects).
    void configure(const std::map<std::string, std::string>& settings = {},
                   const std::function<void(Config&)>& adjust = {}) {
        std::map<std::string, std::string> all = {
            {"spoolDir", spool},
            {"exportDir", exportDir},
            {"logLevel", "4"},
            {"maxOpenSessions", "4"},
            {"maxOpenConnections", "10"},
            {"maxMBytesInSpoolDir", "200"},
            {"maxMBytesPerSession", "100"},
        };
        for (const auto& [k, v] : settings) all[k] = v;
        std::string text;
        for (const auto& [k, v] : all) text += k + " = " + v + "\n";
        auto config = std::make_shared<Config>(dir.write("etc/config", text).c_str());
        ASSERT_FALSE(config->error) << config->error->getMessage().cString();
        if (adjust) adjust(*config);
        Config::publish(config);
    }
    void makeStore() { store = std::make_unique<Store>(); }

    Connection& connect() {
        connections.push_back(std::make_unique<Connection>());
        return *connections.back();
    }
    // Creates (isNew) or opens the session name of user "joe" for a new connection.
    std::unique_ptr<Session> open(const std::string& name, bool isNew = true) {
        return admit(*connect().server, "joe", name, isNew);
    }
    // Admits server's connection to the session name of user, waiting as the
    // connection does.
    std::unique_ptr<Session> admit(Server& server, const std::string& user, const std::string& name,
                                   bool isNew) {
        return store->createSession(
            server.number,
            [&server](const ServiceQueue& queue, int32_t slots) {
                return waitForService(server, queue, slots);
            },
            user, name, isNew);
    }
    std::string sessionDir(const std::string& name) const { return spool + "/joe-" + name; }

    // A stream holding the bytes, as the connection's input would.
    ConnectionStream& input(const std::string& bytes) {
        inputs.push_back(std::make_unique<lyrtest::ByteInput>(bytes));
        return inputs.back()->stream;
    }
    // What is left unread in the stream.
    static std::string rest(ConnectionStream& in) { return lyrtest::ByteInput::rest(in); }
    static std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }
    // Stores a file of n bytes.
    void putFile(Session& session, const std::string& name, size_t n) {
        session.putFile(input(bytes(n)), name.c_str(), static_cast<int64_t>(n), 0644, 1000000000);
    }

    static bool exists(const std::string& path) {
        struct stat status;
        return lstat(path.c_str(), &status) == 0;
    }
    static bool isLink(const std::string& path) {
        struct stat status;
        return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    }
    static std::string read(const std::string& path) { return TempDir::read(path); }
    static std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const Exception& e) {
            return e.getMessage().cString();
        }
        return "(no error)";
    }
    // Every path below root with its kind and contents, for "nothing changed".
    static std::string snapshot(const std::string& root) {
        std::string out;
        for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            out += entry.path().string();
            if (entry.is_symlink())
                out += " -> " + std::filesystem::read_symlink(entry.path()).string();
            else if (entry.is_regular_file())
                out += " = " + read(entry.path().string());
            out += "\n";
        }
        return out;
    }

    TempDir dir;
    LogCapture log{4};
    std::string spool;
    std::string exportDir;
    std::vector<std::unique_ptr<Connection>> connections;
    std::unique_ptr<Store> store;
    std::vector<std::unique_ptr<lyrtest::ByteInput>> inputs;
};

}  // namespace spooltest

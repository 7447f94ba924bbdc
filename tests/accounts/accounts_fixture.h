// A temporary accounts file, a published configuration and the helpers the
// account tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "foundation/exception.h"
#include "protocol/accounts.h"
#include "support/temp_dir.h"

class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override { publishSalt("Ly"); }

    // Publishes a configuration whose passwordSalt is salt.
    void publishSalt(const std::string& salt) {
        std::string config = dir.write("etc/config", "passwordSalt=" + salt + "\n");
        auto c = std::make_shared<Config>(config.c_str());
        ASSERT_FALSE(c->error) << c->error->getMessage().cString();
        Config::publish(c);
    }

    // Writes the accounts file and returns its text.
    std::string writeAccounts(const std::string& text) { return TempDir::read(dir.write("accounts", text)); }
    std::string accountsText() const { return TempDir::read(path); }
    bool exists(const std::string& file) const {
        struct stat status;
        return ::stat(file.c_str(), &status) == 0;
    }

    // The message of the Exception that f throws, or "(no exception)".
    template <typename F>
    static std::string errorOf(F&& f) {
        try {
            f();
        } catch (const Exception& e) {
            return e.getMessage().cString();
        }
        return "(no exception)";
    }

    // getByID into buffers of Accounts::kLineSize; "hash|address" ("|" for none).
    std::string lookup(const char* id) {
        char hash[Accounts::kLineSize];
        char address[Accounts::kLineSize];
        MutexLock held(accounts.mutex());
        accounts.getByID(id, hash, address, Accounts::kLineSize);
        return std::string(hash) + "|" + address;
    }

    TempDir dir;
    std::string path = dir.file("accounts");
    Accounts accounts{String(path.c_str())};
};

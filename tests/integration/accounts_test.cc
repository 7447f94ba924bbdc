// Accounts over the protocol: newAccount with its mail, login, changePassword
// and the protocol-2 login of older clients.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "server_fixture.h"
#include "support/temp_dir.h"

namespace lyrtest {
namespace {

// Drives account commands through real client connections and checks three places for their
// effect: the reply, the accounts file and the directory where mails are kept. SetUp starts a
// server for each test, and protocol4() opens as many independent connections as a test needs,
// each with its own login state. create() links the mail side to the login side: it counts the
// mails, adds the account and takes the generated password out of the newest mail, so later logins
// can use it.
class Accounts : public RunningServer {
  protected:
    void SetUp() override { startServer(); }

    std::string accountsFile() const { return TempDir::read(instance->configDir() + "/accounts"); }

    // The mails the sink kept, oldest first.
    std::vector<std::string> mails() const {
        std::vector<std::string> files;
        if (std::filesystem::exists(instance->mailDir()))
            for (const auto& e : std::filesystem::directory_iterator(instance->mailDir()))
                files.push_back(e.path().string());
        // The directory iterator gives no fixed order, so the paths are sorted. create() and the
        // tests take back() as the newest mail, which holds as long as file names sort by age.
        std::sort(files.begin(), files.end());
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(TempDir::read(f));
        return out;
    }

    // Creates the account and returns the password that was mailed for it.
    std::string create(LineClient& client, const std::string& name) {
        // Counted before the command, so that exactly one more mail afterwards shows that this
        // call sent it, even when earlier accounts already left theirs.
        size_t before = mails().size();
        EXPECT_EQ(client.final("newAccount " + name + " " + name + "@example.org"), "OK added");
        auto all = mails();
        EXPECT_EQ(all.size(), before + 1);
        // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
        // value. This return keeps all.back() from being called on an empty vector.
        if (all.size() != before + 1) return "";
        std::smatch m;
        // The name goes into the pattern unescaped, so callers pass plain letters. The group takes
        // exactly eight capitals up to the line end.
        std::regex body("User: " + name + " Password: ([A-Z]{8})\n");
        EXPECT_TRUE(std::regex_search(all.back(), m, body)) << all.back();
        return m.size() > 1 ? m[1].str() : "";
    }

    std::unique_ptr<LineClient> protocol4() {
        auto client = connect();
        EXPECT_EQ(client->final("setProtocol 4"), "OK ");
        return client;
    }
};

TEST_F(Accounts, NewAccountMailsItsPasswordAndLoginChecksIt) {
    auto client = protocol4();
    std::string password = create(*client, "joe");
    ASSERT_EQ(password.size(), 8u);
    std::string mail = mails().back();
    EXPECT_TRUE(contains(mail, "To: joe@example.org\n")) << mail;
    EXPECT_TRUE(contains(mail, "Subject: Lyrapress Account\n")) << mail;
    // The file holds a hash, never the password.
    EXPECT_TRUE(contains(accountsFile(), "joe:")) << accountsFile();
    // The same password is searched for in the file and in the server log, where newAccount must
    // not leave it either.
    EXPECT_FALSE(contains(accountsFile(), password));
    EXPECT_FALSE(contains(instance->log(), password));

    auto other = protocol4();
    EXPECT_EQ(other->final("login joe WRONGPWD"), "ERR Invalid password.");
    EXPECT_EQ(other->final("changePassword x"), "ERR Not logged in.");  // still anonymous
    // A valid password under a wrong name must not log in, and the reply differs from that for a
    // wrong password.
    EXPECT_EQ(other->final("login nobody " + password), "ERR Unknown user.");
    EXPECT_EQ(other->final("login joe " + password), "OK LOGIN completed");
    // The argument is percent-encoded: %65 is the letter e, so the stored password is "new", which
    // the third client then uses in plain form.
    EXPECT_EQ(other->final("changePassword n%65w"), "OK ");
    auto third = protocol4();
    EXPECT_EQ(third->final("login joe " + password), "ERR Invalid password.");
    EXPECT_EQ(third->final("login joe new"), "OK LOGIN completed");
    EXPECT_EQ(client->final("newAccount joe joe@example.org"), "ERR ID already in use.");
}

TEST_F(Accounts, RefusedNamesAndAFailingMailLeaveNoAccount) {
    auto client = protocol4();
    // The first three names are well formed but reserved, the others contain characters or forms
    // that are not allowed, and the two groups get different errors.
    const std::pair<std::string, std::string> cases[] = {
        {"newAccount log a@example.org", "ERR reserved user name"},
        {"newAccount sessions a@example.org", "ERR reserved user name"},
        {"newAccount my.log a@example.org", "ERR reserved user name"},
        {"newAccount a-b a@example.org", "ERR invalid user name"},
        {"newAccount a:b a@example.org", "ERR invalid user name"},
        {"newAccount .. a@example.org", "ERR invalid user name"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(client->final(line), reply) << line;

    // The fault stays set, so it comes after the name checks. With it no mail can be sent, and the
    // account must not remain in the file with a password nobody received.
    ASSERT_EQ(instance->runTool({"lyrsim", "fault", "fail", "tool=mail"}), 0);
    EXPECT_EQ(client->final("newAccount ann ann@example.org"),
              "ERR Sending an eMail to ann@example.org failed.");
    EXPECT_FALSE(contains(accountsFile(), "ann:")) << accountsFile();
    EXPECT_TRUE(mails().empty());
}

TEST_F(Accounts, OldClientsLogInWithoutACheckAndStayAnonymous) {
    auto client = connect();
    EXPECT_EQ(client->final("setProtocol 2"), "OK ");
    EXPECT_EQ(client->final("login anyone anything"), "OK LOGIN completed");
    EXPECT_EQ(client->final("changePassword x"), "ERR Not logged in.");
}

// Both accounts live in one file. If two changes read and rewrote it at the same time, one user's
// new password could be overwritten by the other's old state.
TEST_F(Accounts, ConcurrentPasswordChangesAreAllKept) {
    auto setup = protocol4();
    std::string pa = create(*setup, "ann");
    std::string pb = create(*setup, "bob");
    auto a = protocol4();
    auto b = protocol4();
    ASSERT_EQ(a->final("login ann " + pa), "OK LOGIN completed");
    ASSERT_EQ(b->final("login bob " + pb), "OK LOGIN completed");
    // Each thread has a connection of its own, so replies cannot mix. The joins below must come
    // before the check, which expects the tenth change of each, a9 and b9.
    std::thread ta([&] {
        for (int i = 0; i < 10; i++) EXPECT_EQ(a->final("changePassword a" + std::to_string(i)), "OK ");
    });
    std::thread tb([&] {
        for (int i = 0; i < 10; i++) EXPECT_EQ(b->final("changePassword b" + std::to_string(i)), "OK ");
    });
    ta.join();
    tb.join();
    auto check = protocol4();
    EXPECT_EQ(check->final("login ann a9"), "OK LOGIN completed");
    EXPECT_EQ(check->final("login bob b9"), "OK LOGIN completed");
}

}  // namespace
}  // namespace lyrtest

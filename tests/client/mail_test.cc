// Mail about a user's jobs, in the simulator's mail sink: done, failed and a
// writer waiting for the disc, with their texts, only for the accounts that
// asked (themselves, or through their class).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "client_fixture.h"

namespace fs = std::filesystem;
using lyrtest::contains;

namespace {

class MailTest : public lyrtest::ClientFixture {
  protected:
    void start() {
        instance = std::make_unique<TestInstance>(
            std::map<std::string, std::string>{{"ejectOnReservation", "off"}, {"waitForCD", "1"}});
        std::ofstream(instance->configDir() + "/limits")
            << "class staff mail=done,failed,waiting\nclass others\ndefault others\n"
               "account ann staff\n";
        ASSERT_TRUE(instance->start()) << instance->output();
        std::ofstream(source.file("a.txt")) << "a\n";
        for (const char* name : {"ann", "bob", "cy"}) {
            ClientRun created = run({"account", "new", name, std::string(name) + "@example.org"});
            ASSERT_EQ(created.status, 0) << created.err;
            passwords[name] = password(name);
        }
        fs::remove_all(instance->mailDir());
    }
    std::string password(const std::string& name) {
        for (const auto& entry : fs::directory_iterator(instance->mailDir())) {
            const std::string mail = TempDir::read(entry.path().string());
            std::smatch m;
            if (std::regex_search(mail, m, std::regex("User: " + name + " Password: ([A-Z]+)")))
                return m[1].str();
        }
        ADD_FAILURE() << "no password mailed for " << name;
        return "";
    }
    // The mails sent since the last call, each as To, Subject and body.
    std::vector<std::string> takeMails() {
        std::vector<std::string> mails;
        if (!fs::exists(instance->mailDir())) return mails;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(instance->mailDir()))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) mails.push_back(TempDir::read(file.string()));
        fs::remove_all(instance->mailDir());
        return mails;
    }
    ClientRun burnAs(const std::string& user, const std::vector<std::string>& extra = {}) {
        lyrsim({"insert", "scd0", "CD-R"});
        std::vector<std::string> args = {"--plain"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"burn", "--session", "letters", source.path()});
        return run(args, {{"LYRADESK_USER", user}, {"LYRADESK_PASSWORD", passwords[user]}});
    }
    std::map<std::string, std::string> passwords;
};

}  // namespace

TEST_F(MailTest, DoneFailedAndWaitingMailsGoOnlyToTheAccountsThatAsked) {
    start();
    // ann's class asks for every event.
    ASSERT_EQ(burnAs("ann").status, 0);
    std::vector<std::string> mails = takeMails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_TRUE(contains(mails[0],
                         "To: ann@example.org\nSubject: Lyrserver: a writer waits for "
                         "your disc\n\nWriter 1 is reserved for you: please insert "
                         "your disc within 1 minutes.\n"))
        << mails[0];
    EXPECT_TRUE(contains(mails[1],
                         "To: ann@example.org\nSubject: Lyrserver: your burn is done\n\n"
                         "Your burn of the session ann-letters (1 file, 1 KB) is done: 1 "
                         "copy written.\n"))
        << mails[1];

    // A failed burn: the reason.
    lyrsim({"fault", "may-not-fit"});
    EXPECT_EQ(burnAs("ann").status, 4);
    mails = takeMails();
    ASSERT_FALSE(mails.empty());
    EXPECT_TRUE(std::regex_search(mails.back(),
                                  std::regex("Subject: Lyrserver: your burn failed\n\nYour burn "
                                             "of the session ann-letters \\(1 file, 1 KB\\) "
                                             "failed: may not fit\n")))
        << mails.back();
    lyrsim({"fault", "clear"});

    // bob's class asks for nothing: no mail unless he asks, and then only
    // for what he asked; ann may turn hers off.
    ASSERT_EQ(burnAs("bob").status, 0);
    EXPECT_TRUE(takeMails().empty());
    ASSERT_EQ(burnAs("bob", {"--mail", "done"}).status, 0);
    mails = takeMails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(contains(mails[0], "To: bob@example.org\nSubject: Lyrserver: your burn is done"))
        << mails[0];
    ASSERT_EQ(burnAs("ann", {"--mail", "none"}).status, 0);
    EXPECT_TRUE(takeMails().empty());

    // Without an account there is no address to mail, and setMailOn says so.
    ClientRun anonymous = run({"--mail", "done", "sessions"});
    EXPECT_EQ(anonymous.status, 1);
    EXPECT_EQ(anonymous.err, "ERR no mail address: log in with an account that has one\n");
    ClientRun unknown = run({"--mail", "sometimes", "sessions"},
                            {{"LYRADESK_USER", "cy"}, {"LYRADESK_PASSWORD", passwords["cy"]}});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "ERR setMailOn done,failed,waiting | none\n");
}

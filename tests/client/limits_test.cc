// Limits per account with lyradesk: each limit refuses with its text above
// its value and takes its value, by account, by the default class and for
// anonymous clients; a broken limits file is a configuration error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "client_fixture.h"

namespace fs = std::filesystem;
using lyrtest::contains;

namespace {

class LimitsTest : public lyrtest::ClientFixture {
  protected:
    // The instance with its limits file, started.
    void start(const std::string& limits) {
        instance = std::make_unique<TestInstance>(
            std::map<std::string, std::string>{{"ejectOnReservation", "off"}});
        std::ofstream(instance->configDir() + "/limits") << limits;
        ASSERT_TRUE(instance->start()) << instance->output();
        std::ofstream(source.file("a.txt")) << "a\n";
    }
    std::string newAccount(const std::string& name) {
        ClientRun created = run({"account", "new", name, name + "@example.org"});
        EXPECT_EQ(created.status, 0) << created.out << created.err;
        std::string mailed;
        for (const auto& entry : fs::directory_iterator(instance->mailDir()))
            if (contains(TempDir::read(entry.path().string()), "User: " + name + " "))
                mailed = TempDir::read(entry.path().string());
        std::smatch m;
        EXPECT_TRUE(std::regex_search(mailed, m, std::regex("Password: ([A-Z]+)"))) << mailed;
        return m.size() > 1 ? m[1].str() : "";
    }
    std::map<std::string, std::string> as(const std::string& user) {
        return {{"LYRADESK_USER", user}, {"LYRADESK_PASSWORD", passwords[user]}};
    }
    std::map<std::string, std::string> passwords;
};

const char kLimits[] =
    "class staff copies=2 speed=6 media=cd,dvd+rw\n"
    "class students copies=1 speed=2 media=cd burnsPerDay=1\n"
    "class guests burnsPerDay=0\n"
    "default students\n"
    "anonymous guests\n"
    "account ann staff\n";

}  // namespace

TEST_F(LimitsTest, EachLimitRefusesAboveItsValueAndTakesItsValue) {
    start(kLimits);
    passwords["ann"] = newAccount("ann");
    passwords["bob"] = newAccount("bob");
    // The options: refused above the class's value, taken at it.
    struct Option {
        const char* user;  // "" for anonymous
        std::string line;
        std::string reply;
    };
    const std::string students = " of class students.";
    const Option options[] = {
        {"ann", "setCopies 3", "ERR Refused by the limit copies=2 of class staff."},
        {"ann", "setCopies 2", "OK "},
        {"ann", "setSpeed 7", "ERR Refused by the limit speed=6 of class staff."},
        {"ann", "setSpeed 6", "OK "},
        {"ann", "setMedium DVDplusR", "ERR Refused by the limit media=cd,dvd+rw of class staff."},
        {"ann", "setMedium DVDplusRW", "OK "},
        {"bob", "setCopies 2", "ERR Refused by the limit copies=1" + students},
        {"bob", "setCopies 1", "OK "},
        {"bob", "setSpeed 3", "ERR Refused by the limit speed=2" + students},
        {"bob", "setSpeed 2", "OK "},
        {"bob", "setMedium DVDplusRW", "ERR Refused by the limit media=cd" + students},
        {"bob", "setMedium CDR", "OK "},
        {"", "setCopies 5", "OK "},  // guests limit only their burns
    };
    for (const Option& o : options) {
        auto client = connect();
        ASSERT_EQ(client->final("setProtocol 4").substr(0, 2), "OK");
        if (*o.user) {
            ASSERT_EQ(client->final(std::string("login ") + o.user + " " + passwords[o.user]),
                      "OK LOGIN completed");
        }
        EXPECT_EQ(client->final(o.line), o.reply) << o.user << ": " << o.line;
    }

    // Burns per day: bob's one, then none; none at all for anonymous
    // clients; staff has no such limit. A refused burn keeps its session.
    struct Burn {
        const char* user;
        std::string refusal;  // empty: the burn is done
    };
    const Burn burns[] = {
        {"bob", ""},
        {"bob", "ERR Refused by the limit burnsPerDay=1" + students},
        {"", "ERR Refused by the limit burnsPerDay=0 of class guests."},
        {"ann", ""},
        {"ann", ""},
    };
    for (const Burn& b : burns) {
        lyrsim({"insert", "scd0", "CD-R"});
        ClientRun r = run({"--plain", "burn", source.path()},
                          *b.user ? as(b.user) : std::map<std::string, std::string>{});
        if (b.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << b.user << ": " << r.out << r.err;
        } else {
            EXPECT_EQ(r.status, 4) << b.user << ": " << r.out << r.err;
            EXPECT_TRUE(contains(r.out + r.err, b.refusal)) << b.user << ": " << r.out << r.err;
        }
    }
    // The configuration page shows the classes.
    const std::string page = httpExchange(instance->port(), "GET /config.html HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(page, "class students = copies=1 speed=2 media=cd burnsPerDay=1<br>"))
        << page;
}

TEST_F(LimitsTest, AMalformedLimitsFileIsAConfigurationErrorWithItsLine) {
    start("class staff copies=2\naccount ann nobody\n");
    const std::string expected = "error in " + fs::canonical(instance->configDir()).string() +
                                 "/limits: line 2: \"account ann nobody\": unknown class nobody";
    EXPECT_TRUE(instance->waitForLog(expected)) << instance->log();
    ClientRun refused = run({"sessions"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(contains(refused.err, "server configuration error")) << refused.err;
}

TEST_F(LimitsTest, WritersAndSpoolOfAClass) {
    start("class one writers=2 spoolMB=1\nclass none writers=3\ndefault one\naccount cy none\n");
    passwords["bob"] = newAccount("bob");
    passwords["cy"] = newAccount("cy");
    TempDir exact, more;
    std::ofstream(exact.file("mb.bin")) << std::string(1024 * 1024, 'm');
    std::ofstream(more.file("b.bin")) << "b";

    // A megabyte of sessions at the limit is taken; a byte more in another
    // session is not, nor a megabyte and a byte in one.
    ClientRun first = run({"upload", exact.path(), "--session", "s1"}, as("bob"));
    EXPECT_EQ(first.status, 0) << first.err;
    const std::string refusal = "ERR Refused by the limit spoolMB=1 of class one.\n";
    ClientRun second = run({"upload", more.path(), "--session", "s2"}, as("bob"));
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_EQ(second.err, refusal);
    std::ofstream(exact.file("more.bin")) << "b";
    ClientRun both = run({"upload", exact.path(), "--session", "s1"}, as("bob"));
    EXPECT_EQ(both.status, 1) << both.out;
    EXPECT_EQ(both.err, refusal);
    fs::remove(exact.file("more.bin"));
    ASSERT_EQ(run({"upload", exact.path(), "--session", "s1"}, as("bob")).status, 0);

    // The class's writer is the second: the burn takes it while the first
    // one stands empty.
    lyrsim({"eject", "scd0"});
    lyrsim({"insert", "scd1", "CD-R"});
    ClientRun burned = run({"--plain", "burn", "--session", "s1"}, as("bob"));
    EXPECT_EQ(burned.status, 0) << burned.out << burned.err;
    ClientRun none = run({"--plain", "burn", source.path()}, as("cy"));
    EXPECT_EQ(none.status, 4) << none.out << none.err;
    EXPECT_TRUE(contains(none.out + none.err, "ERR Refused by the limit writers=3 of class none."))
        << none.out << none.err;
}

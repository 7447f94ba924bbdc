/*
 * Runs the account operations against a real file in a temporary directory and compares its whole
 * text afterwards. Most tests write the file, call one operation and check the result through
 * lookup, errorOf or accountsText. Together they pin down the format: one id:hash:address line per
 * account, the first complete line wins, and a colon in an id counts as an underscore. Changes and
 * removals go through a ".new" file beside the original, which must be gone after a successful
 * rewrite.
 */
#include <crypt.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts_fixture.h"
#include "protocol/passwords.h"

namespace {

// Comments, foreign lines and accounts side by side.
constexpr const char* kMixed =
    "# accounts of the lab\n"
    "#bob:commented:old@x\n"
    "bob:hashB:bob@x\n"
    "broken::addr\n"
    "nohash\n"
    "empty:hash:\n"
    "bobby:hashBy:bobby@x\n"
    "a_b:hashAB:ab@x\n"
    "bob:second:dup@x\n";

// A line counts only when id, hash and address are all filled, so "broken", "nohash" and "empty"
// find nothing. The whole id must match: "bo" is only a prefix of bob. The later "bob:second" line
// is hidden by the first one.
TEST_F(AccountsTest, LookupFindsTheFirstCompleteAccountLine) {
    writeAccounts(kMixed);
    struct Case {
        const char* id;
        const char* expected;  // hash|address
    } cases[] = {
        {"bob", "hashB|bob@x"},   {"bobby", "hashBy|bobby@x"}, {"a:b", "hashAB|ab@x"},
        {"a_b", "hashAB|ab@x"},   {"bo", "|"},                  {"#bob", "|"},
        {"broken", "|"},          {"nohash", "|"},              {"empty", "|"},
        {"", "|"},                {"nobody", "|"},
    };
    for (const Case& c : cases) EXPECT_EQ(lookup(c.id), c.expected) << "id <" << c.id << ">";
}

// Both fields are longer than the buffers, so each is cut to 19 characters plus the terminating
// null. Size 20 is accepted and 19 is refused.
TEST_F(AccountsTest, LookupCutsToSizeAndChecksIt) {
    writeAccounts("bob:0123456789abcdefghij:0123456789abcdefghijklm\n");
    char hash[20];
    char address[20];
    // The test holds the mutex around getByID just as the fixture's lookup does, so lookup must
    // not be called in this scope.
    MutexLock held(accounts.mutex());
    accounts.getByID("bob", hash, address, 20);
    EXPECT_STREQ(hash, "0123456789abcdefghi");
    EXPECT_STREQ(address, "0123456789abcdefghi");
    EXPECT_EQ(errorOf([&] { accounts.getByID("bob", hash, address, 19); }), "Accounts::getByID: size = 19.");
}

// The prefix "x:y:" and 1019 z make 1023 characters, exactly one piece, so the text of eve starts
// the next piece. It must not be taken for a line of its own.
TEST_F(AccountsTest, LongLinesArriveInPiecesAndOnlyTheFirstPieceIsALine) {
    // The second piece of the first line looks like an account of eve.
    std::string first = "x:y:" + std::string(1019, 'z') + "eve:hashE:eve@x\n";
    std::string longAddress = "long:hashL:" + std::string(1500, 'a') + "\n";
    writeAccounts(first + longAddress + "bob:hashB:bob@x\n");
    EXPECT_EQ(lookup("eve"), "|");
    // The first piece holds 1023 characters, of which "long:hashL:" takes 11, so 1012 of the 1500
    // a are left as the address.
    EXPECT_EQ(lookup("long"), "hashL|" + std::string(1023 - 11, 'a'));
    EXPECT_EQ(lookup("bob"), "hashB|bob@x");

    accounts.remove("long");  // every piece of its line goes
    EXPECT_EQ(accountsText(), first + "bob:hashB:bob@x\n");
    // The piece that looks like eve belongs to the line of x and is kept with it.
    accounts.remove("eve");
    EXPECT_EQ(accountsText(), first + "bob:hashB:bob@x\n");
}

// No operation may create the accounts file, not even add, and a rewrite must fail before it
// leaves a temporary file behind.
TEST_F(AccountsTest, MissingFileIsCannotOpenForEveryOperation) {
    const std::string expected = "Cannot open " + path + ".";
    std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"getByID", [&] { lookup("bob"); }},
        {"add", [&] { accounts.add("bob", "hash", "bob@x"); }},
        {"login", [&] { accounts.login("bob", "secret"); }},
        {"changePassword", [&] { accounts.changePassword("bob", "secret"); }},
        {"remove", [&] { accounts.remove("bob"); }},
    };
    for (const auto& [name, operation] : operations) {
        EXPECT_EQ(errorOf(operation), expected) << name;
        EXPECT_FALSE(exists(path)) << name;
        EXPECT_FALSE(exists(path + ".new")) << name;
    }
}

TEST_F(AccountsTest, AddAppendsOneLineWithColonsReplaced) {
    writeAccounts("bob:hashB:bob@x");  // the last line has no newline
    // The added line must start on a new line although the file does not end with one; otherwise
    // it would run into bob's address.
    accounts.add("a:b", "h:1", "m:x@y");
    EXPECT_EQ(accountsText(), "bob:hashB:bob@x\na_b:h_1:m_x@y\n");
    // A newline in a field is replaced like a colon. Kept as it is, it would make mallory an
    // account of its own.
    accounts.add("carol", "hashC", "carol@x\nmallory:h:m@x");
    EXPECT_EQ(accountsText(), "bob:hashB:bob@x\na_b:h_1:m_x@y\ncarol:hashC:carol@x_mallory_h_m@x\n");
    EXPECT_EQ(lookup("mallory"), "|");

    // Since "a:b" is stored as "a_b", both spellings count as taken.
    for (const char* taken : {"bob", "a:b", "a_b"}) {
        EXPECT_EQ(errorOf([&] { accounts.add(taken, "other", "other@x"); }), "ID already in use.") << taken;
    }
    EXPECT_EQ(accountsText(), "bob:hashB:bob@x\na_b:h_1:m_x@y\ncarol:hashC:carol@x_mallory_h_m@x\n");
}

TEST_F(AccountsTest, AddThatCannotAppendIsCannotWrite) {
    // Readable, holds no account, and takes no writes (not even from root).
    Accounts readOnly{String("/proc/version")};
    // The search for a taken ID reads the file first and succeeds, so the message has to be the
    // one for writing, not the one for opening.
    EXPECT_EQ(errorOf([&] { readOnly.add("bob", "hash", "bob@x"); }), "Cannot write to the accounts file.");
}

TEST_F(AccountsTest, LoginChecksNameAndPassword) {
    // crypt returns the two salt characters followed by the hash. The file keeps only the hash,
    // and "Ly" is the salt that SetUp publishes.
    std::string traditional = crypt("secret", "Ly") + 2;
    // The commented line holds a valid hash of "secret". The cases "#new" and "new" with that
    // password therefore fail because the line is skipped, not because the hash is bad.
    writeAccounts("#new:" + std::string(hashPassword("secret").cString()) + ":n@x\n" +
                  "new:" + hashPassword("fresh").cString() + ":n@x\n" + "old:" + traditional + ":o@x\n");
    struct Case {
        const char* id;
        const char* password;
        const char* expected;
    } cases[] = {
        {"new", "fresh", "(no exception)"},
        {"new", "secret", "Invalid password."},
        {"new", "", "Invalid password."},
        {"old", "secret", "(no exception)"},
        {"old", "Secret", "Invalid password."},
        {"#new", "secret", "Unknown user."},
        {"nobody", "fresh", "Unknown user."},
        {"", "", "Unknown user."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf([&] { accounts.login(c.id, c.password); }), c.expected) << c.id << " / " << c.password;
}

TEST_F(AccountsTest, TraditionalHashesFollowThePasswordSaltSetting) {
    std::string traditional = crypt("secret", "ab") + 2;
    writeAccounts("old:" + traditional + ":o@x\n");
    EXPECT_EQ(errorOf([&] { accounts.login("old", "secret"); }), "Invalid password.");
    // The same Accounts object accepts the password after the new salt is published, so the
    // setting is read at each login and not kept from construction.
    publishSalt("ab");
    EXPECT_EQ(errorOf([&] { accounts.login("old", "secret"); }), "(no exception)");
}

// Sets the mode to 0640 before the change because the rewrite puts a new file in place of the old
// one, and the permissions must carry over.
TEST_F(AccountsTest, ChangePasswordRewritesOnlyTheAccountsLine) {
    writeAccounts(kMixed);
    ::chmod(path.c_str(), 0640);
    accounts.changePassword("bob", "newpass");

    std::string text = accountsText();
    // lookup returns "hash|address". The new hash has a random salt, so the expected text can only
    // be built from what was stored.
    std::string hash = lookup("bob");
    hash = hash.substr(0, hash.find('|'));
    ASSERT_EQ(hash[0], '$');
    // Both lines of bob are replaced; every other line stays as it was.
    std::string expected = kMixed;
    expected.replace(expected.find("bob:hashB:bob@x"), 15, "bob:" + hash + ":bob@x");
    // The duplicate line also gets the address of the first one: "dup@x" becomes "bob@x".
    expected.replace(expected.find("bob:second:dup@x"), 16, "bob:" + hash + ":bob@x");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(errorOf([&] { accounts.login("bob", "newpass"); }), "(no exception)");
    EXPECT_EQ(errorOf([&] { accounts.login("bob", "hashB"); }), "Invalid password.");

    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_FALSE(exists(path + ".new"));
}

TEST_F(AccountsTest, ChangePasswordLooksUpColonsAsUnderscores) {
    writeAccounts(kMixed);
    accounts.changePassword("a:b", "newpass");
    EXPECT_EQ(errorOf([&] { accounts.login("a_b", "newpass"); }), "(no exception)");
    EXPECT_EQ(errorOf([&] { accounts.login("a:b", "newpass"); }), "(no exception)");
    // The hash differs in each run, so only the part from the bar onwards is compared.
    EXPECT_EQ(lookup("a_b").substr(lookup("a_b").find('|')), "|ab@x");
}

// An id without a complete account line is no error for changePassword, and the text stays the
// same byte for byte. With "#bob" this also shows that a comment is not rewritten.
TEST_F(AccountsTest, ChangePasswordOfNoAccountChangesNothing) {
    writeAccounts(kMixed);
    for (const char* id : {"nobody", "#bob", "broken", "nohash", "bo"}) {
        EXPECT_EQ(errorOf([&] { accounts.changePassword(id, "x"); }), "(no exception)") << id;
        EXPECT_EQ(accountsText(), kMixed) << id;
    }
}

// Both lines of bob go, including the duplicate, while "bobby" and the commented "#bob" stay.
TEST_F(AccountsTest, RemoveDropsTheAccountsLinesOnly) {
    writeAccounts(kMixed);
    accounts.remove("bob");
    EXPECT_EQ(accountsText(),
              "# accounts of the lab\n#bob:commented:old@x\nbroken::addr\nnohash\nempty:hash:\n"
              "bobby:hashBy:bobby@x\na_b:hashAB:ab@x\n");
    accounts.remove("nobody");
    accounts.remove("#bob");
    EXPECT_EQ(accountsText(),
              "# accounts of the lab\n#bob:commented:old@x\nbroken::addr\nnohash\nempty:hash:\n"
              "bobby:hashBy:bobby@x\na_b:hashAB:ab@x\n");
}

TEST_F(AccountsTest, RewriteThatCannotCreateTheTemporaryFileChangesNothing) {
    writeAccounts(kMixed);
    // A directory under the temporary name blocks the creation of the file even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(::mkdir((path + ".new").c_str(), 0700), 0);
    EXPECT_EQ(errorOf([&] { accounts.remove("bob"); }), "Cannot create " + path + ".new.");
    EXPECT_EQ(errorOf([&] { accounts.changePassword("bob", "x"); }), "Cannot create " + path + ".new.");
    EXPECT_EQ(accountsText(), kMixed);
}

// An old temporary file must neither block the rewrite nor leave its text in the result.
TEST_F(AccountsTest, RewriteReplacesALeftOverTemporaryFile) {
    writeAccounts(kMixed);
    dir.write("accounts.new", "stale\n");
    accounts.remove("bobby");
    EXPECT_EQ(accountsText().find("bobby"), std::string::npos);
    EXPECT_EQ(accountsText().find("stale"), std::string::npos);
    EXPECT_FALSE(exists(path + ".new"));
}

// Two threads rewrite the whole file while a third appends to it. If a rewrite worked from an
// outdated copy, an added line or a newer password would be lost.
TEST_F(AccountsTest, ConcurrentChangesAndAddsAllSurvive) {
    writeAccounts("# shared\nann:x:ann@x\nben:x:ben@x\n");
    constexpr int kRounds = 25;
    // Each thread writes only its own element, and the elements are read after the joins, so they
    // need no lock.
    std::string errors[3];  // the first error of each thread
    auto repeat = [&](std::string& error, const std::function<void(int)>& step) {
        for (int i = 0; i < kRounds && error.empty(); i++) {
            std::string e = errorOf([&] { step(i); });
            if (e != "(no exception)") error = e;
        }
    };
    auto changer = [&](const char* id, std::string& error) {
        repeat(error, [&](int i) { accounts.changePassword(id, (std::string(id) + std::to_string(i)).c_str()); });
    };
    auto adder = [&](std::string& error) {
        // The names u0 to u24 are all different, so add has no reason to report a taken ID.
        repeat(error, [&](int i) { accounts.add(("u" + std::to_string(i)).c_str(), "hash", "u@x"); });
    };
    // std::thread copies its arguments; std::ref makes the thread write to the array element
    // itself.
    std::thread ann(changer, "ann", std::ref(errors[0]));
    std::thread ben(changer, "ben", std::ref(errors[1]));
    std::thread added(adder, std::ref(errors[2]));
    ann.join();
    ben.join();
    added.join();
    for (const std::string& error : errors) EXPECT_EQ(error, "");

    // With 25 rounds the last passwords are "ann24" and "ben24".
    const std::string last = std::to_string(kRounds - 1);
    EXPECT_EQ(errorOf([&] { accounts.login("ann", ("ann" + last).c_str()); }), "(no exception)");
    EXPECT_EQ(errorOf([&] { accounts.login("ben", ("ben" + last).c_str()); }), "(no exception)");
    for (int i = 0; i < kRounds; i++) EXPECT_EQ(lookup(("u" + std::to_string(i)).c_str()), "hash|u@x") << i;
    std::string text = accountsText();
    EXPECT_EQ(text.rfind("# shared\n", 0), 0u);
    // Three original lines and 25 added ones make 28; more would mean that a rewrite had doubled a
    // line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + kRounds);
}

}  // namespace

/*
 * Runs newAccount from start to end with a shell script in place of the mail program. The script
 * records its arguments and input, so the tests can read the generated password from the mail and
 * log in with it. The order under test is: check name and address, add the account, send the mail,
 * and remove the account again when sending fails.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "accounts_fixture.h"
#include "protocol/mail.h"
#include "support/log_capture.h"

namespace {

// newAccount with a stand-in "mail" first in PATH that keeps its arguments
// and its standard input in files and ends with a chosen status.
class NewAccountTest : public AccountsTest {
protected:
    // The fixture's SetUp comes first because it publishes the configuration. The old PATH is
    // saved since the environment belongs to the whole process and later tests need it back.
    void SetUp() override {
        AccountsTest::SetUp();
        const char* old = getenv("PATH");
        savedPath = old ? old : "";
        // The rest of PATH stays behind the new directory, because the script itself needs cat.
        setenv("PATH", (dir.file("bin") + ":" + savedPath).c_str(), 1);
        installMail(0);
        writeAccounts("# accounts\nbob:hashB:bob@x\n");
    }
    void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

    void installMail(int status) {
        // Each argument goes on a line of its own, so a test can tell one argument with a space
        // from two. Both files are overwritten by each mail.
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.file("args") + "'\ncat > '" +
                             dir.file("body") + "'\nexit " + std::to_string(status) + "\n";
        ::chmod(dir.write("bin/mail", script).c_str(), 0755);
    }
    void removeMail() { ::unlink(dir.file("bin/mail").c_str()); }
    // The script writes the file before it exits, so this is also true for a mail that failed with
    // a status of 1.
    bool mailSent() const { return exists(dir.file("args")); }
    // The text after "Password: " up to the end of the line.
    static std::string passwordOf(const std::string& body) {
        size_t start = body.find("Password: ");
        if (start == std::string::npos) return "";
        // Skips the ten characters of "Password: ".
        start += 10;
        return body.substr(start, body.find('\n', start) - start);
    }

    std::string savedPath;
};

TEST_F(NewAccountTest, MailsNameAndPasswordAndTheAccountLogsIn) {
    LogCapture log(9, "Process");
    newAccount(accounts, "joe", "joe@example.org");

    // The password may not appear among the arguments, where other users of the machine could see
    // it; it travels in the standard input.
    EXPECT_EQ(TempDir::read(dir.file("args")), "-s\nLyrapress Account\njoe@example.org\n");
    std::string body = TempDir::read(dir.file("body"));
    const std::string password = passwordOf(body);
    ASSERT_EQ(body, "User: joe Password: " + password + "\n");
    ASSERT_EQ(password.size(), 8u) << body;
    for (char c : password) ASSERT_TRUE(c >= 'A' && c <= 'Z') << body;

    EXPECT_EQ(errorOf([&] { accounts.login("joe", password.c_str()); }), "(no exception)");
    std::string text = accountsText();
    // A search from position 0 only tests the start of the text: the old lines are unchanged and
    // joe's hash begins with a dollar sign.
    EXPECT_EQ(text.rfind("# accounts\nbob:hashB:bob@x\njoe:$", 0), 0u) << text;
    EXPECT_EQ(text.find(password), std::string::npos);
    // The log must show the recipient, which proves that the command was captured; only then does
    // the missing password mean anything.
    EXPECT_TRUE(log.contains("joe@example.org")) << log.text();
    EXPECT_FALSE(log.contains(password)) << log.text();
}

TEST_F(NewAccountTest, GeneratedPasswordsDiffer) {
    newAccount(accounts, "joe", "joe@example.org");
    std::string first = TempDir::read(dir.file("body"));
    newAccount(accounts, "ann", "ann@example.org");
    std::string second = TempDir::read(dir.file("body"));
    EXPECT_NE(passwordOf(first), passwordOf(second));
    EXPECT_EQ(passwordOf(second).size(), 8u);
}

// The account is added before the mail is sent, so a failure has to take it back. The second case
// can use the name joe again only because the first one left the file as it was.
TEST_F(NewAccountTest, FailedMailRemovesTheAccountAgain) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"exit 1", [&] { installMail(1); }},
        {"no mail program", [&] { removeMail(); }},
    };
    for (const Case& c : cases) {
        c.prepare();
        EXPECT_EQ(errorOf([&] { newAccount(accounts, "joe", "joe@example.org"); }),
                  "Sending an eMail to joe@example.org failed.")
            << c.what;
        EXPECT_EQ(accountsText(), "# accounts\nbob:hashB:bob@x\n") << c.what;
    }
}

// The taken name is found before the mail step, so nobody receives a password that does not work.
TEST_F(NewAccountTest, TakenNameSendsNoMail) {
    EXPECT_EQ(errorOf([&] { newAccount(accounts, "bob", "other@example.org"); }), "ID already in use.");
    EXPECT_FALSE(mailSent());
    EXPECT_EQ(accountsText(), "# accounts\nbob:hashB:bob@x\n");
}

TEST_F(NewAccountTest, MissingAccountsFileIsCannotOpen) {
    ::unlink(path.c_str());
    EXPECT_EQ(errorOf([&] { newAccount(accounts, "joe", "joe@example.org"); }), "Cannot open " + path + ".");
    EXPECT_FALSE(mailSent());
    EXPECT_FALSE(exists(path));
}

// Reserved names are compared as a whole and with case, so "Log" and "sessions2" pass. A name
// containing ".log" or ".vlog" is also reserved, and "a.log-b" shows that this check comes before
// the one for invalid characters.
TEST_F(NewAccountTest, NameRules) {
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"CDinfos", "reserved user name"},   {"archive", "reserved user name"},
        {"bin", "reserved user name"},       {"connects", "reserved user name"},
        {"lineStr", "reserved user name"},   {"log", "reserved user name"},
        {"projects", "reserved user name"},  {"sessions", "reserved user name"},
        {"vlog", "reserved user name"},      {"joe.log", "reserved user name"},
        {"a.logb", "reserved user name"},    {"x.vlog", "reserved user name"},
        {"a.log-b", "reserved user name"},   {"a-b", "invalid user name"},
        {"a:b", "invalid user name"},        {"a/b", "invalid user name"},
        {".", "invalid user name"},          {"..", "invalid user name"},
        {"", "invalid user name"},           {"#joe", "invalid user name"},
        {"jo\ne", "invalid user name"},      {"jo\te", "invalid user name"},
        {"Log", "(no exception)"},           {"sessions2", "(no exception)"},
        {"joe.lo", "(no exception)"},        {"a.b", "(no exception)"},
        {"...", "(no exception)"},
    };
    // The record of the previous mail is deleted first, so mailSent speaks only of the current
    // name. Accepted accounts stay in the file, which is why no name occurs twice.
    for (const Case& c : cases) {
        ::unlink(dir.file("args").c_str());
        EXPECT_EQ(errorOf([&] { newAccount(accounts, c.name, "joe@example.org"); }), c.expected)
            << "name <" << c.name << ">";
        bool accepted = std::string(c.expected) == "(no exception)";
        EXPECT_EQ(mailSent(), accepted) << "name <" << c.name << ">";
    }
    EXPECT_EQ(accountsText().find("#joe"), std::string::npos);
}

// A leading minus would be read as an option, and a comma or blank could add a second recipient.
// Bars, slashes and a leading plus can name a command, file or folder to some mail programs.
TEST_F(NewAccountTest, RecipientsThatCouldChangeTheMailCommandAreRefused) {
    const char* refused[] = {"",         "-oQ/tmp/x@y", "|touch x", "+folder", "/tmp/box",
                             "a/b@x",    "a@x,b@y",     "a@x b@y",  "a@x\nb",  "a@x\tb"};
    for (const char* address : refused) {
        EXPECT_EQ(errorOf([&] { newAccount(accounts, "joe", address); }), "invalid e-mail address")
            << "address <" << address << ">";
        EXPECT_FALSE(mailSent()) << address;
        // sendMail refuses the address by itself, so callers other than newAccount are covered
        // too.
        EXPECT_FALSE(sendMail(address, "Lyrapress Account", "text\n")) << address;
        EXPECT_FALSE(mailSent()) << address;
    }
    EXPECT_FALSE(isSafeRecipient(std::string(1024, 'a').c_str()));
    EXPECT_EQ(accountsText(), "# accounts\nbob:hashB:bob@x\n");
    // Plus and minus are allowed inside an address, just not at its start.
    for (const char* address : {"joe@example.org", "joe", "j.o-e+x@sub.example.org", "\"Joe\"@x"})
        EXPECT_TRUE(isSafeRecipient(address)) << address;
}

}  // namespace

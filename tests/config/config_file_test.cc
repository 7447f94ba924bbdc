// The configuration file: line splitting, the key table, the value syntaxes,
// device lists and the error reporting of a load.
#include <unistd.h>

#include <functional>

#include "config/users.h"
#include "config_fixture.h"
#include "foundation/log.h"

namespace {

// Turns the outcome into one string, the message or "(no error)", so that a case table can list
// accepted and refused values in the same column. An exception of another type is not caught and
// fails the test.
std::string setError(Config& c, const char* key, const char* value) {
    try {
        c.set(key, value);
    } catch (const Exception& e) {
        return e.getMessage().cString();
    }
    return "(no error)";
}

// Joins the first count entries with single blanks, such as "1,2,3 4,5,6"; a count of 0 gives an
// empty string. Entries beyond the count do not show.
std::string devices(const String* table, int32_t count) {
    std::string out;
    for (int32_t i = 0; i < count; i++) out += (i ? " " : "") + std::string(table[i].cString());
    return out;
}

// The prefix keeps a value that was set to an empty string ("set:") apart from one that was not
// set at all ("unset").
std::string optional(const std::optional<String>& text) {
    return text ? "set:" + std::string(text->cString()) : "unset";
}

}  // namespace

TEST(ConfigSplitLine, Forms) {
    // Blanks before the key are skipped, the key ends at a blank or "=", and the whole run of
    // blanks and "=" after it separates key and value. So "\t key\t= =\tvalue  \t\n" gives "key"
    // and "value". Trailing blanks and the newline go, but "\r" stays in the value. A "#" starts a
    // comment only in the first column; later it is ordinary text, even as a key.
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    } cases[] = {
        {"key=value\n", "key", "value"},
        {"key = value\n", "key", "value"},
        {"key value\n", "key", "value"},
        {"key==value\n", "key", "value"},
        {"\t key\t= =\tvalue  \t\n", "key", "value"},
        {"key=a \"b\" # c\n", "key", "a \"b\" # c"},
        {"key=value\r\n", "key", "value\r"},
        {"key=value", "key", "value"},
        {"key\n", "key", ""},
        {"key =  \n", "key", ""},
        {"=value\n", "", "value"},
        {"# key=value\n", "", ""},
        {"#\n", "", ""},
        {"  # not a comment\n", "#", "not a comment"},
        {"\n", "", ""},
        {"   \t\n", "", ""},
    };
    for (const Case& c : cases) {
        // The buffers start with "junk" so that a comment or blank line has to clear both of them;
        // outputs left untouched would fail. splitLine is not told their size, so they get the
        // full kLineSize.
        char key[Config::kLineSize] = "junk";
        char value[Config::kLineSize] = "junk";
        Config::splitLine(c.line, key, value);
        EXPECT_STREQ(key, c.key) << "line: " << c.line;
        EXPECT_STREQ(value, c.value) << "line: " << c.line;
    }
}

TEST(ConfigValues, ParseBoolean) {
    // Blanks and tabs around the word are ignored, but the word itself must match exactly: "On"
    // and "yes" are refused. "\r" does not count as a blank, so "on\r", as a file with CRLF line
    // ends would give, is refused too.
    struct Case {
        const char* text;
        const char* expected;  // "true", "false" or the error
    } cases[] = {
        {"1", "true"},     {"on", "true"},     {" \ttrue\t ", "true"}, {"0", "false"},
        {"off", "false"},  {"false ", "false"}, {"On", "invalid boolean"}, {"yes", "invalid boolean"},
        {"", "invalid boolean"}, {"on\r", "invalid boolean"}, {"o n", "invalid boolean"},
        {"2", "invalid boolean"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = parseBoolean(c.text) ? "true" : "false";
        } catch (const Exception& e) {
            got = e.getMessage().cString();
        }
        EXPECT_EQ(got, c.expected) << "text: <" << c.text << ">";
    }
}

TEST(ConfigValues, ParseInteger) {
    // Leading blanks are skipped, but not tabs, then one "-" may stand directly before the digits.
    // No digits at all gives 0, so "" and "-" are accepted. A plus sign or anything after the
    // digits is refused, even a blank. The range is exactly 32 bits: 2147483647 passes and
    // 2147483648 does not.
    struct Case {
        const char* text;
        const char* expected;  // the value in decimal or the error
    } cases[] = {
        {"42", "42"},
        {"   42", "42"},
        {"-7", "-7"},
        {"", "0"},
        {"-", "0"},
        {"  -", "0"},
        {"007", "7"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"12x", "invalid integer <12x>"},
        {"\t5", "invalid integer <\t5>"},
        {"+5", "invalid integer <+5>"},
        {"- 5", "invalid integer <- 5>"},
        {"5 ", "invalid integer <5 >"},
        {"2147483648", "invalid integer <2147483648>"},
        {"-2147483649", "invalid integer <-2147483649>"},
        {"99999999999999999999999", "invalid integer <99999999999999999999999>"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = std::to_string(parseInteger(c.text));
        } catch (const Exception& e) {
            got = e.getMessage().cString();
        }
        EXPECT_EQ(got, c.expected) << "text: <" << c.text << ">";
    }
}

TEST(ConfigDeviceList, EntriesAndErrors) {
    // An entry is three numbers, stored in plain form: "01,+2,-0" becomes "1,2,0". Blanks may
    // precede a number but not a comma, and text after the third number is skipped up to the ";".
    // Entries are stored as they are read, so "0,6,0;x;1,0,0" keeps the first one and then fails
    // at "x". "auto" stores nothing and must be written in lower case.
    struct Case {
        const char* value;
        const char* stored;
        const char* error;
    } cases[] = {
        {"auto", "", "(no error)"},
        {"0,6,0;1,0,0", "0,6,0 1,0,0", "(no error)"},
        {"0, 6, 0", "0,6,0", "(no error)"},
        {" 1,2,3 junk;4,5,6", "1,2,3 4,5,6", "(no error)"},
        {"01,+2,-0", "1,2,0", "(no error)"},
        {"0,6,0;", "0,6,0", "invalid value"},
        {"0,6,0;x;1,0,0", "0,6,0", "invalid value"},
        {"0 ,6,0", "", "invalid value"},
        {"0,6", "", "invalid value"},
        {"", "", "invalid value"},
        {"Auto", "", "invalid value"},
        {"0,0,99999999999", "", "invalid value"},
    };
    for (const Case& c : cases) {
        String table[Config::kMaxDevices];
        // The caller owns the count and has to start it at 0, because parseDeviceList adds entries
        // behind those already counted.
        int32_t count = 0;
        std::string error = "(no error)";
        try {
            Config::parseDeviceList(c.value, table, count);
        } catch (const Exception& e) {
            error = e.getMessage().cString();
        }
        EXPECT_EQ(devices(table, count), c.stored) << "value: <" << c.value << ">";
        EXPECT_EQ(error, c.error) << "value: <" << c.value << ">";
    }
}

TEST(ConfigDeviceList, EleventhEntryIsRefusedAndNotStored) {
    // One slot more than allowed, so that an eleventh entry stored by mistake would land in
    // table[10], where the last check sees it, and not behind the array.
    String table[Config::kMaxDevices + 1];
    int32_t count = 0;
    // Nine entries, and one more from the next call, make ten. This also shows that the limit
    // holds for the sum over several calls and not for a single list.
    Config::parseDeviceList("0,0,0;0,1,0;0,2,0;0,3,0;0,4,0;0,5,0;0,6,0;0,7,0;0,8,0", table, count);
    Config::parseDeviceList("0,9,0", table, count);
    ASSERT_EQ(count, 10);
    try {
        Config::parseDeviceList("1,0,0", table, count);
        FAIL() << "an eleventh entry was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cString(), "invalid value");
    }
    EXPECT_EQ(count, 10);
    EXPECT_STREQ(table[9].cString(), "0,9,0");
    EXPECT_TRUE(table[10].isEmpty());
}

class ConfigSetTest : public ConfigDirTest {
protected:
    // The base class goes first because it provides the path. Building a Config on a path without
    // a file writes the defaults there, so fresh() later reads an existing file. If the assertion
    // fails, googletest skips the test body.
    void SetUp() override {
        ConfigDirTest::SetUp();
        defaults = std::make_unique<Config>(path.c_str());  // writes the default file
        ASSERT_EQ(errorOf(*defaults), "(no error)");
    }
    // Reads the default file anew, so that a value set in one case cannot influence the next one.
    std::unique_ptr<Config> fresh() { return std::make_unique<Config>(path.c_str()); }
    std::unique_ptr<Config> defaults;
};

TEST_F(ConfigSetTest, RefusedValuesWithTheirMessages) {
    // The message depends on the key. logLevel and maxCopies answer "invalid integer value", while
    // portNo and gracetime pass on the text of parseInteger with the refused value in it. Retired
    // keys name their replacement or ask for the line to be removed. Keys are case-sensitive, so
    // "Laser" is unknown. In writerMedia empty entries count as writers too, which is how a row of
    // semicolons exceeds the limit of 10.
    struct Case {
        const char* key;
        const char* value;
        const char* error;
    } cases[] = {
        {"laser", "", "invalid boolean"},
        {"laser", "on\r", "invalid boolean"},
        {"simulation", "yes", "invalid boolean"},
        {"logVerbose", "maybe", "invalid boolean"},
        {"logLevel", "12x", "invalid integer value"},
        {"logLevel", "4\r", "invalid integer value"},
        {"logLevel", "2147483648", "invalid integer value"},
        {"maxCopies", "-2147483649", "invalid integer value"},
        {"statusPortNo", "99999999999", "invalid integer value"},
        {"reservedMBytes", "ten", "invalid integer value"},
        {"maxOpenSessions", "Auto", "invalid integer value"},
        {"portNo", "12x", "invalid integer <12x>"},
        {"portNo", "2147483648", "invalid integer <2147483648>"},
        {"gracetime", "\t5", "invalid integer <\t5>"},
        {"speed", "4", "use defaultSpeed and maxSpeed"},
        {"imageFile", "/tmp/x", "now internal, remove line"},
        {"mkisofsMArg", "x", "now internal, remove line"},
        {"maxStoreMBs", "100", ": use maxMBytesInSpoolDir (see Lyrserver/config.eg)"},
        {"Laser", "on", "unknown symbol"},
        {"#", "comment", "unknown symbol"},
        {"", "value", "unknown symbol"},
        {"group", "no-such-group-lyr", "unknown group: no-such-group-lyr"},
        {"user", "no-such-user-lyr", "unknown user: no-such-user-lyr"},
        {"CDwriters", "0,6", "invalid value"},
        {"CDROMs", "x", "invalid value"},
        {"writerMedia", "CD;CD,BD-R",
         "unknown medium 'BD-R' (CD, CD-R, CD-RW, DVD-R, DVD-RAM, DVD+R or DVD+RW)"},
        {"writerMedia", "CD;;;;;;;;;;CD", "media for more than 10 writers"},
        // Only numeric addresses: no name lookup decides where the ports listen.
        {"listenAddress", "localhost", "invalid value"},
        {"listenAddress", "", "invalid value"},
        {"listenAddress", "[127.0.0.1]", "invalid value"},
        {"listenAddress", "::1]", "invalid value"},
    };
    for (const Case& c : cases) {
        auto config = fresh();
        EXPECT_EQ(setError(*config, c.key, c.value), c.error) << c.key << "=<" << c.value << ">";
    }
}

TEST_F(ConfigDirTest, RefusedValueChangesNothing) {
    // The file does not mention portNo, so that item starts with its default and its unset flag,
    // which the second half of the test relies on.
    auto loaded = loadText("laser=on\n");
    Config& c = *loaded;
    std::string group = c.group.cString();
    int32_t gid = c.gid;
    // The name has to be looked up before anything is stored; otherwise group and gid could end up
    // describing different groups.
    setError(c, "group", "no-such-group-lyr");
    EXPECT_EQ(c.group.cString(), group);
    EXPECT_EQ(c.gid, gid);

    setError(c, "portNo", "12x");
    // The item still has its default, and its flag still says that nobody set it. The value must
    // therefore be parsed before the item is touched.
    EXPECT_EQ(c.getActiveInt("portNo"), 12411);
    EXPECT_TRUE(c.item(c.indexOf("portNo")).unset);
}

TEST_F(ConfigSetTest, StoredValues) {
    using Read = std::function<std::string(const Config&)>;
    // Builds a reader from a pointer to a member, so that one case table can cover fields of
    // different types, with every result compared as text.
    auto number = [](int32_t Config::*field) -> Read {
        return [field](const Config& c) { return std::to_string(c.*field); };
    };
    auto text = [](String Config::*field) -> Read {
        return [field](const Config& c) { return std::string((c.*field).cString()); };
    };
    // Adds the flag to the text, since an accepted set() must also clear unset. "gracetime=-", for
    // instance, reads back as "0 set".
    auto item = [](const char* name) -> Read {
        return [name](const Config& c) {
            const ConfigItem& i = c.item(c.indexOf(name));
            StringPtr value(i.value->toString());
            return std::string(value->cString()) + (i.unset ? " unset" : " set");
        };
    };
    // Needs its own reader because number() takes int32_t members. The port keeps 16 bits of the
    // value: 70000 - 65536 = 4464, and -1 becomes 65535.
    Read statusPortNo = [](const Config& c) { return std::to_string(c.statusPortNo); };
    Read writers = [](const Config& c) { return devices(c.writerDevices, c.writerCount); };
    Read readers = [](const Config& c) { return devices(c.readerDevices, c.readerCount); };
    Read eMail = [](const Config& c) { return optional(c.eMailOnError); };
    // Name and id are read together, because setting one key has to change both.
    Read groupAndGid = [](const Config& c) { return std::string(c.group.cString()) + ":" + std::to_string(c.gid); };
    Read userAndUid = [](const Config& c) { return std::string(c.user.cString()) + ":" + std::to_string(c.uid); };
    // Taken from the running process, so the expected ids can come straight from getgid() and
    // getuid().
    std::string myGroup = groupName(static_cast<int32_t>(getgid())).cString();
    std::string myUser = userName(static_cast<int32_t>(getuid())).cString();

    // Some values are changed on the way in. reservedMBytes is raised to at least 10, so 5 and 9
    // both give 10 while 11 stays. "auto" is stored as 0 sessions. logRequests lifts the default
    // level 1 to 3 and logSubProcess lifts it to 5, but switching logRequests off leaves 1.
    // logLevel accepts "+7", which parseInteger refuses. CDwriter, cdrecordDevArg, CDROM and
    // ftpPubDir are further names for settings listed under another key.
    struct Case {
        const char* key;
        std::string value;
        Read read;
        std::string expected;
    } cases[] = {
        {"reservedMBytes", "5", number(&Config::reservedMBytes), "10"},
        {"reservedMBytes", "9", number(&Config::reservedMBytes), "10"},
        {"reservedMBytes", "11", number(&Config::reservedMBytes), "11"},
        {"maxOpenSessions", "auto", number(&Config::maxOpenSessions), "0"},
        {"maxOpenSessions", "7", number(&Config::maxOpenSessions), "7"},
        {"statusPortNo", "70000", statusPortNo, "4464"},
        {"statusPortNo", "-1", statusPortNo, "65535"},
        {"logLevel", "", number(&Config::logLevel), "0"},
        {"logLevel", " -3", number(&Config::logLevel), "-3"},
        {"logLevel", "+7", number(&Config::logLevel), "7"},
        {"logRequests", "on", number(&Config::logLevel), "3"},
        {"logRequests", "off", number(&Config::logLevel), "1"},
        {"logSubProcess", "true", number(&Config::logLevel), "5"},
        {"cdrecordArgs", "", text(&Config::cdrecordArgs), ""},
        {"mkisofsArgs", "-J \"a b\" # c", text(&Config::mkisofsArgs), "-J \"a b\" # c"},
        {"ftpPubDir", "/srv/export", text(&Config::exportDir), "/srv/export"},
        {"eMailOnError", "", eMail, "set:"},
        {"eMailOnError", "ops@example.invalid", eMail, "set:ops@example.invalid"},
        {"portNo", "-1", item("portNo"), "-1 set"},
        {"portNo", "", item("portNo"), "0 set"},
        {"portNo", "  42", item("portNo"), "42 set"},
        {"gracetime", "-", item("gracetime"), "0 set"},
        {"simulation", " on\t", item("simulation"), "true set"},
        {"cdrecordPath", "/opt/bin/cdrecord", item("cdrecordPath"), "/opt/bin/cdrecord set"},
        {"SMTPserver", "", item("SMTPserver"), " set"},
        {"CDwriter", "0,6,0", writers, "0,6,0"},
        {"cdrecordDevArg", "1,2,3;4,5,6", writers, "1,2,3 4,5,6"},
        {"CDROM", "0,0,0", readers, "0,0,0"},
        {"CDROMs", "auto", readers, ""},
        {"group", myGroup, groupAndGid, myGroup + ":" + std::to_string(getgid())},
        {"user", myUser, userAndUid, myUser + ":" + std::to_string(getuid())},
    };
    for (const Case& c : cases) {
        auto config = fresh();
        EXPECT_EQ(setError(*config, c.key, c.value.c_str()), "(no error)") << c.key << "=<" << c.value << ">";
        EXPECT_EQ(c.read(*config), c.expected) << c.key << "=<" << c.value << ">";
    }
}

TEST_F(ConfigSetTest, HomeDirSetsHOME) {
    // Besides the member this changes HOME in the environment of the whole process, which programs
    // started later inherit.
    defaults->set("homeDir", "/srv/lyr-home");
    EXPECT_STREQ(defaults->homeDir.cString(), "/srv/lyr-home");
    EXPECT_STREQ(getenv("HOME"), "/srv/lyr-home");
}

TEST_F(ConfigDirTest, OnlyTheFirstRefusedLineIsReportedAndLaterLinesApply) {
    // The log must be open while the file is loaded, because the report is written during the
    // load. It goes to "log" in the test directory, which is read back further down.
    Log::configure(1, "");
    Log::open(false, dir.c_str());
    auto c = loadText(
        "# lines 3 and 9 are refused\n"
        "logLevel=1\n"
        "laser=maybe\n"
        "maxCopies=3\n"
        "\n"
        "organization=Lab \"A\" # 2\n"
        "maxCopies=4\n"
        "burnProof=on\n"
        "speed=4\n"
        "defaultSpeed=2\n"
        "CDwriters=0,6,0\n");
    // Closed before the file is read back, so that the report is in it.
    Log::close();

    std::string expected = "error in " + path + ": line 3: \"laser=maybe\": invalid boolean";
    EXPECT_EQ(errorOf(*c), expected);
    std::string log = readFile(dir + "/log");
    EXPECT_NE(log.find(" L1 " + expected + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("line 9"), std::string::npos) << log;

    EXPECT_TRUE(c->laser);
    EXPECT_EQ(c->maxCopies, 4);  // the later line wins
    EXPECT_STREQ(c->organization.cString(), "Lab \"A\" # 2");
    EXPECT_TRUE(c->burnProof);
    EXPECT_EQ(c->defaultSpeed, 2);
    EXPECT_EQ(devices(c->writerDevices, c->writerCount), "0,6,0");

    // load() itself raises the report.
    try {
        c->load();
        FAIL() << "load did not raise the remembered error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().cString(), expected);
    }
}

TEST_F(ConfigDirTest, LogLevelAndLogVerboseInFileOrder) {
    // The switches set a minimum level and do not lower it: logVerbose asks for 4, so 2 becomes 4
    // and 6 stays. logRequests asks for 3 and leaves the 5 from logSubProcess alone. logLevel
    // itself overwrites, so "logLevel=2" after "logVerbose=on" ends at 2. "off" changes nothing.
    struct Case {
        const char* file;
        int32_t logLevel;
    } cases[] = {
        {"logLevel=2\nlogVerbose=on\n", 4},
        {"logVerbose=on\nlogLevel=2\n", 2},
        {"logLevel=6\nlogVerbose=on\n", 6},
        {"logSubProcess=on\nlogRequests=on\n", 5},
        {"logLevel=2\nlogVerbose=off\n", 2},
    };
    for (const Case& c : cases) {
        auto config = loadText(c.file);
        EXPECT_EQ(errorOf(*config), "(no error)") << c.file;
        EXPECT_EQ(config->logLevel, c.logLevel) << c.file;
    }
}

TEST_F(ConfigDirTest, LongLinesArriveInPiecesCountedAsLines) {
    // 13 + 1010 = 1023 characters: one line, its newline included.
    auto exact = loadText("organization=" + std::string(1010, 'o') + "\nlaser=x\n");
    EXPECT_EQ(exact->organization.length(), 1010);
    EXPECT_EQ(errorOf(*exact), "error in " + path + ": line 2: \"laser=x\": invalid boolean");

    // A longer line: the rest is line 2, a key without a value.
    auto longer = loadText("organization=" + std::string(1500, 'o') + "\nlaser=x\n");
    EXPECT_EQ(longer->organization.length(), 1010);
    // Of the 1500 characters 1010 fit in the first piece, and the other 490 are taken as a key.
    // The "=" in the message is not in the file; the report puts it between key and value.
    // "laser=x" is refused as well, but only the first error is kept.
    EXPECT_EQ(errorOf(*longer),
              "error in " + path + ": line 2: \"" + std::string(490, 'o') + "=\": unknown symbol");
}

TEST_F(ConfigDirTest, DeviceLinesAddUpAndEachLoadStartsAfresh) {
    // Both spellings add to the same table, so the second line does not replace the first.
    auto c = loadText("CDwriters=0,1,0\nCDwriter=0,2,0\nCDROM=1,0,0\n");
    EXPECT_EQ(devices(c->writerDevices, c->writerCount), "0,1,0 0,2,0");
    // A second load has to reset the counts first. Otherwise the writers would double to four.
    c->load();
    EXPECT_EQ(devices(c->writerDevices, c->writerCount), "0,1,0 0,2,0");
    EXPECT_EQ(devices(c->readerDevices, c->readerCount), "1,0,0");

    auto eleven = loadText("CDwriters=0,0,0;0,1,0;0,2,0;0,3,0;0,4,0;0,5,0\n"
                           "CDwriters=0,6,0;0,7,0;0,8,0;0,9,0;1,0,0\n");
    EXPECT_EQ(eleven->writerCount, 10);
    EXPECT_EQ(errorOf(*eleven), "error in " + path +
                                    ": line 2: \"CDwriters=0,6,0;0,7,0;0,8,0;0,9,0;1,0,0\": invalid value");
}

TEST_F(ConfigDirTest, TrailingSemicolonAddsTheEntryThenRefuses) {
    // The entry before the ";" is stored at once; the empty one after it is what gets refused. The
    // error therefore does not undo the writer.
    auto c = loadText("CDwriters=0,6,0;\n");
    EXPECT_EQ(devices(c->writerDevices, c->writerCount), "0,6,0");
    EXPECT_EQ(errorOf(*c), "error in " + path + ": line 1: \"CDwriters=0,6,0;\": invalid value");
}

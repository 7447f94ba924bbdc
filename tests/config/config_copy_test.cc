// A copy of a configuration (the start of every reload) keeps every field.
#include <gtest/gtest.h>

#include <string>

#include "config_fixture.h"

namespace {

// Every field of the configuration, one "name=value" line each.
std::string describe(const Config& c) {
    // Fields are written in a fixed order with fixed names, so two descriptions can be compared
    // line by line at the same index. A field left out here is not checked by the copy test at
    // all, so a field added to Config needs a line here and a new value in setEveryField.
    std::string out;
    auto add = [&](const char* name, const std::string& value) {
        out += std::string(name) + "=" + value + "\n";
    };
    auto text = [&](const char* name, const String& value) { add(name, value.cString()); };
    // An unset optional prints "(none)" while one set to an empty string prints nothing after the
    // "=", so a copy that confuses the two states is noticed.
    auto optional = [&](const char* name, const std::optional<String>& value) {
        add(name, value ? value->cString() : "(none)");
    };
    // The 64-bit parameter takes bools, which print as 0 or 1, as well as signed and unsigned
    // 32-bit fields, without turning a high mask bit into a negative number.
    auto number = [&](const char* name, int64_t value) { add(name, std::to_string(value)); };
    // Walks the whole table up to kMaxDevices instead of the matching count, so entries beyond the
    // count are compared too. The index becomes part of the name, as in "readerIds[3]=...".
    auto table = [&](const char* name, const String* values) {
        for (int i = 0; i < Config::kMaxDevices; i++)
            add((std::string(name) + "[" + std::to_string(i) + "]").c_str(), values[i].cString());
    };
    text("cdrecordVersion", c.cdrecordVersion);
    text("configDir", c.configDir);
    text("configFile", c.configFile);
    // Message and hint are joined with "|", so a copy that keeps the message but drops the hint
    // still gives a different line.
    add("error",
        c.error ? std::string(c.error->getMessage().cString()) + "|" + c.error->getHint().cString()
                : "(none)");
    text("mkisofsVersion", c.mkisofsVersion);
    number("readerCount", c.readerCount);
    number("writerCount", c.writerCount);
    table("readerIds", c.readerIds);
    table("writerTypes", c.writerTypes);
    text("accountsFile", c.accountsFile);
    number("anonymousUse", c.anonymousUse);
    number("burnProof", c.burnProof);
    number("cdrdao", c.cdrdao);
    text("cdrdaoArgs", c.cdrdaoArgs);
    text("cdrdaoPath", c.cdrdaoPath);
    text("cdrecordArgs", c.cdrecordArgs);
    table("readerDevices", c.readerDevices);
    number("copySupport", c.copySupport);
    text("debug", c.debug);
    text("defaultFilesDir", c.defaultFilesDir);
    number("defaultSpeed", c.defaultSpeed);
    for (int i = 0; i < Config::kMaxDevices; i++) number("writerDVDplusRW", c.writerDVDplusRW[i]);
    for (int i = 0; i < Config::kMaxDevices; i++) number("writerMedia", c.writerMedia[i]);
    for (int i = 0; i < Config::kMaxDevices; i++)
        number("statedWriterMedia", c.statedWriterMedia[i]);
    optional("writerMediaText", c.writerMediaText);
    number("ejectOnDone", c.ejectOnDone);
    number("ejectOnReservation", c.ejectOnReservation);
    optional("eMailOnError", c.eMailOnError);
    number("exportArchive", c.exportArchive);
    text("exportDir", c.exportDir);
    number("gid", c.gid);
    text("group", c.group);
    text("homeDir", c.homeDir);
    table("imageFiles", c.imageFiles);
    number("imageOnTheFly", c.imageOnTheFly);
    text("greetingFile", c.greetingFile);
    number("laser", c.laser);
    text("logDir", c.logDir);
    optional("logoURL", c.logoURL);
    number("logLevel", c.logLevel);
    number("maxCopies", c.maxCopies);
    number("maxMBytesInSpoolDir", c.maxMBytesInSpoolDir);
    number("maxMBytesPerSession", c.maxMBytesPerSession);
    number("maxOpenConnections", c.maxOpenConnections);
    number("firstCommandTimeout", c.firstCommandTimeout);
    number("idleTimeout", c.idleTimeout);
    number("maxOpenSessions", c.maxOpenSessions);
    number("maxSpeed", c.maxSpeed);
    text("mkisofsArgs", c.mkisofsArgs);
    text("mkisofsPath", c.mkisofsPath);
    number("MP3decoding", c.MP3decoding);
    text("mpg123Version", c.mpg123Version);
    number("mpg123Found", c.mpg123Found);
    text("mpg123Path", c.mpg123Path);
    text("organization", c.organization);
    text("passwordSalt", c.passwordSalt);
    table("readerRawDevices", c.readerRawDevices);
    number("removeSessions", c.removeSessions);
    number("reservedMBytes", c.reservedMBytes);
    text("rtboostPath", c.rtboostPath);
    number("showUsers", c.showUsers);
    text("spoolDir", c.spoolDir);
    number("statusPortNo", c.statusPortNo);
    number("uid", c.uid);
    text("user", c.user);
    number("verify", c.verify);
    text("verifyPath", c.verifyPath);
    number("waitForCD", c.waitForCD);
    text("waitForCDFile", c.waitForCDFile);
    table("writerDevices", c.writerDevices);
    table("writerRawDevices", c.writerRawDevices);
    // An item prints its type, its text and its flag, for example "portNo=Integer 2000 set". The
    // type is needed because an Integer 2000 that became the String "2000" has the same text. The
    // StringPtr keeps the converted text alive until add has copied it.
    for (int i = 0; i < c.itemCount(); i++) {
        const ConfigItem& item = c.item(i);
        StringPtr value(item.value->toString());
        add(item.name.cString(), std::string(item.value->instanceOf("Integer")   ? "Integer "
                                             : item.value->instanceOf("Boolean") ? "Boolean "
                                                                                 : "String ") +
                                     value->cString() + (item.unset ? " unset" : " set"));
    }
    return out;
}

// Every field away from its default; the items changed through the file.
void setEveryField(Config& c) {
    // Strings are numbered v1, v2 and so on across the members and then the tables, so no two get
    // the same text and a copy that swaps two fields is caught. The 26 single strings take v1 to
    // v26, which makes readerIds[0] "v27".
    int n = 0;
    auto next = [&] { return String(("v" + std::to_string(++n)).c_str()); };
    for (String* s : {&c.cdrecordVersion, &c.configDir,       &c.configFile, &c.mkisofsVersion,
                      &c.accountsFile,    &c.cdrdaoArgs,      &c.cdrdaoPath, &c.cdrecordArgs,
                      &c.debug,           &c.defaultFilesDir, &c.exportDir,  &c.group,
                      &c.homeDir,         &c.greetingFile,    &c.logDir,     &c.mkisofsArgs,
                      &c.mkisofsPath,     &c.mpg123Version,   &c.mpg123Path, &c.organization,
                      &c.passwordSalt,    &c.rtboostPath,     &c.spoolDir,   &c.user,
                      &c.verifyPath,      &c.waitForCDFile})
        *s = next();
    // The array names become plain pointers here and lose their size, so a table may be listed
    // only if it has kMaxDevices entries.
    for (String* table : {c.readerIds, c.writerTypes, c.readerDevices, c.imageFiles,
                          c.readerRawDevices, c.writerDevices, c.writerRawDevices})
        for (int i = 0; i < Config::kMaxDevices; i++) table[i] = next();
    // Flipped rather than set to true, because the defaults differ: laser starts on, cdrdao off.
    // The text the test loads names none of these keys, so flipping moves each of them away from
    // its default.
    for (bool* b : {&c.anonymousUse, &c.burnProof, &c.cdrdao, &c.copySupport, &c.ejectOnDone,
                    &c.ejectOnReservation, &c.exportArchive, &c.imageOnTheFly, &c.laser,
                    &c.MP3decoding, &c.mpg123Found, &c.removeSessions, &c.showUsers, &c.verify})
        *b = !*b;
    // The numbers run from 101 upwards. readerCount becomes 101 and writerCount 102, more than the
    // tables hold, so after this call nothing may loop over the tables by these counts; describe
    // uses kMaxDevices.
    int32_t value = 100;
    for (int32_t* i : {&c.readerCount, &c.writerCount, &c.defaultSpeed, &c.gid, &c.logLevel,
                       &c.maxCopies, &c.maxMBytesInSpoolDir, &c.maxMBytesPerSession,
                       &c.maxOpenConnections, &c.firstCommandTimeout, &c.idleTimeout,
                       &c.maxOpenSessions, &c.maxSpeed, &c.reservedMBytes, &c.uid, &c.waitForCD})
        *i = ++value;
    // Starting at 1 keeps slot 0 from being 0. The two mask tables below use neighbouring bits, 1
    // and 2 in slot 0, so a copy that mixes them up shows.
    for (int i = 0; i < Config::kMaxDevices; i++) c.writerDVDplusRW[i] = i + 1;
    for (int i = 0; i < Config::kMaxDevices; i++) c.writerMedia[i] = 1u << i;
    for (int i = 0; i < Config::kMaxDevices; i++) c.statedWriterMedia[i] = 2u << i;
    c.writerMediaText = String("CD;DVD+R");
    // Assigned by itself because the list above takes int32_t pointers and this field has another
    // type.
    c.statusPortNo = 4242;
    c.eMailOnError = String("burns@example.invalid");
    c.logoURL = String("http://example.invalid/l.png");
    c.error = Exception("broken");
    // The hint belongs to the stored exception, so the assignment to c.error has to come first.
    // setHint takes a format, hence the "%s" in front of the text.
    c.error->setHint("%s", "<b>hint</b>");
}

class ConfigCopyTest : public ConfigDirTest {};

TEST_F(ConfigCopyTest, ACopyKeepsEveryFieldOfAFullySetConfiguration) {
    // An empty file stands for the defaults. describe returns its own string, so the temporary
    // configuration may go away at the end of this statement.
    const std::string defaults = describe(*loadText(""));
    // These settings are kept in the item list instead of plain members, so they are changed by
    // loading a file: portNo goes from 12411 to 2000 and simulation from off to on.
    auto config = loadText(
        "cdrecordPath = /opt/cdrecord\nportNo = 2000\nsimulation = on\naudioCDSupport = off\n"
        "LyradeskDir = desk\nSMTPserver = mail.example.invalid\ngracetime = 5\n"
        "webSocketOrigins = http://desk.example.invalid\n"
        "DVDplusRW_formatPath = /opt/format\ngrowisofsPath = /opt/growisofs\n");
    // Has to be checked before setEveryField, which replaces the error with "broken" and would
    // hide a refused line.
    ASSERT_EQ(errorOf(*config), "(no error)");
    setEveryField(*config);
    const std::string original = describe(*config);
    // Fully set: no field keeps its default.
    const std::vector<std::string> before = lines(defaults), after = lines(original);
    // Fatal on purpose: the loop below uses one index for both vectors and would run past the
    // shorter one.
    ASSERT_EQ(before.size(), after.size());
    std::vector<std::string> unchanged;
    // Gathers the names in front of "=" where both lines agree. Comparing that list with an empty
    // one makes a failure print the fields that setEveryField left alone.
    for (size_t i = 0; i < before.size(); i++)
        if (before[i] == after[i]) unchanged.push_back(before[i].substr(0, before[i].find('=')));
    EXPECT_EQ(unchanged, std::vector<std::string>{});
    Config copy(*config);
    EXPECT_EQ(describe(copy), original);
    // The copy is a deep one: changing the original afterwards leaves it alone.
    config->item(config->indexOf("cdrecordPath")).value = std::make_unique<String>("/changed");
    config->imageFiles[3] = "changed";
    EXPECT_EQ(describe(copy), original);
}

}  // namespace

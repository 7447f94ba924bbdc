// Every row of the settings table: its default, its reading and its listing
// agree, so that a value survives the trip through a file.
#include "config/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "config/users.h"
#include "config_fixture.h"

namespace {

// An absent value becomes "(none)", so two rows without a value compare equal and a missing one
// shows up in the failure text.
std::string textOf(const Config& c, const Setting& row) {
    std::optional<String> text = settingText(c, row);
    return text ? text->cString() : "(none)";
}

// Rows whose field holds std::monostate or Refusal carry no value in a Config; the tests use this
// to leave them out before they set or compare anything.
bool hasValue(const Setting& row) {
    return !std::holds_alternative<std::monostate>(row.field) &&
           !std::holds_alternative<Refusal>(row.field);
}

// Only these rows are expected back from a listing. A row outside every section, or shown in
// another way, is still set and read in memory, but its trip through the file is skipped.
bool listedWithValue(const Setting& row) {
    return row.section != kNotListed &&
           (row.shown == Shown::Value || row.shown == Shown::FileOnly ||
            row.shown == Shown::ExampleWhenUnset);
}

// A valid value other than the default, by the kind of the row's field.
std::string changedValue(const Setting& row) {
    // The names tested first need values of their own, so they must be caught before the choice by
    // field type below, which would give a group or user row a made-up text.
    const std::string name = row.name;
    // Rows whose reader checks more than the syntax.
    if (name == "group") return groupName(static_cast<int32_t>(getgid())).cString();
    if (name == "user") return userName(static_cast<int32_t>(getuid())).cString();
    if (name == "passwordSalt") return "a/";
    if (name == "writerMedia") return "CD;CD,DVD+RW";
    if (name == "listenAddress") return "::1";
    const std::string byDefault = row.byDefault ? row.byDefault : "";
    // Adding 3 always leaves the default: "5" gives "8", and a row without a default goes through
    // atoi("") = 0 to "3".
    auto otherNumber = [&] { return std::to_string(std::atoi(byDefault.c_str()) + 3); };
    return std::visit(
        [&](const auto& field) -> std::string {
            using Field = std::decay_t<decltype(field)>;
            // A row either points straight at a Config member, whose type decides here, or holds
            // an ItemType, which is asked at run time. A boolean without a default counts as not
            // "on" and so changes to "on".
            if constexpr (std::is_same_v<Field, bool Config::*>)
                return byDefault == "on" ? "off" : "on";
            else if constexpr (std::is_same_v<Field, int32_t Config::*> ||
                               std::is_same_v<Field, uint16_t Config::*>)
                return otherNumber();
            else if constexpr (std::is_same_v<Field, DeviceTable>)
                return "0,6,0;1,0,0";
            else if constexpr (std::is_same_v<Field, ItemType>)
                return field == ItemType::Boolean   ? (byDefault == "on" ? "off" : "on")
                       : field == ItemType::Integer ? otherNumber()
                                                    : "/changed/" + name;
            else
                return "/changed/" + name;
        },
        row.field);
}

class SettingsTest : public ConfigDirTest {
  protected:
    // A Config whose file sets nothing: every setting at its default.
    std::unique_ptr<Config> defaults() { return loadText("# nothing set\n"); }
};

TEST_F(SettingsTest, EveryDefaultReadsBackAsItself) {
    auto fresh = defaults();
    ASSERT_EQ(errorOf(*fresh), "(no error)");
    std::set<std::string> names;
    std::string file;
    for (const Setting& row : settings()) {
        EXPECT_TRUE(names.insert(row.name).second) << "two rows named " << row.name;
        if (row.byDefault == nullptr) continue;
        // The default user and group may be missing here; the fallback to id 0
        // has a test of its own.
        if (std::string(row.name) == "group" || std::string(row.name) == "user") continue;
        EXPECT_EQ(textOf(*fresh, row), row.byDefault) << row.name;
        // The defaults are gathered into one file, so the second half of the test reads them all
        // together as explicit settings.
        file += std::string(row.name) + "=" + row.byDefault + "\n";
    }

    auto reread = loadText(file);
    ASSERT_EQ(errorOf(*reread), "(no error)") << file;
    // This pass also covers rows without a default text: they are not in the file, and must read
    // the same in both Configs.
    for (const Setting& row : settings())
        if (hasValue(row)) {
            EXPECT_EQ(textOf(*reread, row), textOf(*fresh, row)) << row.name;
        }
}

TEST_F(SettingsTest, AChangedValueSurvivesTheListing) {
    const std::string listedDir = dir + "/listed";
    ASSERT_EQ(mkdir(listedDir.c_str(), 0755), 0);
    for (const Setting& row : settings()) {
        if (!hasValue(row)) continue;
        const std::string value = changedValue(row);
        // Each row starts from a fresh Config, so exactly one setting differs from its default and
        // a failure belongs to the row it names.
        auto c = defaults();
        ASSERT_NO_THROW(c->set(row.name, value.c_str())) << row.name << "=" << value;
        ASSERT_EQ(textOf(*c, row), value) << row.name;
        // Setting an item must also clear its unset mark, not just store the text.
        if (row.isItem()) {
            EXPECT_FALSE(c->item(c->indexOf(row.name)).unset) << row.name;
        }
        if (!listedWithValue(row)) continue;

        String listing;
        c->writeSettings(listing, false);
        // The same file is overwritten for each row. The whole listing has to load without error,
        // not only the line of the changed setting.
        writeFile(listedDir + "/config", listing.cString());
        Config reread((listedDir + "/config").c_str());
        EXPECT_EQ(errorOf(reread), "(no error)") << row.name << "\n" << listing.cString();
        EXPECT_EQ(textOf(reread, row), value) << row.name << "\n" << listing.cString();
    }
}

}  // namespace

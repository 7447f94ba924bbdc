// The settings table: one row per key of the configuration file, read by the
// parser, the defaults of a new Config, and the listing that fills the
// generated file and the configuration page.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "config/config.h"

// The reader and writer tables that a device list key fills.
struct DeviceTable {
    String (Config::*table)[Config::kMaxDevices];
    int32_t Config::*count;
};

// The value class of an item (a ConfigItem of the item table).
enum class ItemType : uint8_t { Boolean, Integer, String };

// A key the file may no longer hold, and the message that refuses it.
struct Refusal {
    const char* message;
};

// Where a setting's value lives and so how its text is read and shown:
//   bool           on/off
//   int32_t        a decimal integer
//   uint16_t       a decimal integer stored in its low 16 bits
//   String         the text as it stands
//   optional       the text; none until the file sets it
//   DeviceTable    "auto" or addresses bus,target,lun joined by ";"
//   ItemType       an item, read by the item rules
//   monostate      nothing stored: the row's `read` does the work
using SettingField =
    std::variant<std::monostate, bool Config::*, int32_t Config::*, uint16_t Config::*,
                 String Config::*, std::optional<String> Config::*, DeviceTable, ItemType, Refusal>;

// The sections of the listing, in their order; 0 is "not listed".
enum ListingSection : uint8_t {
    kNotListed,
    kFeatures,
    kServer,
    kDirectories,
    kCache,
    kDevices,
    kPrograms,
    kOptions,
    kSectionCount
};
extern const char* const kSectionTitles[kSectionCount];

// How a listed setting appears.
enum class Shown : uint8_t {
    Value,             // key=value
    FileOnly,          // key=value in the file form, left off the page
    Example,           // always the commented line #key=example
    ExampleWhenUnset,  // key=value when set, else #key=example
    Fixed,             // always key=example
};

// A reader that replaces the field's own rule (lookups, side effects, checks).
using ReadSetting = void (*)(Config& config, const char* value);

// One row. Rows are built with the functions below and refined with the
// chained modifiers, so that a row reads as one line of the table.
struct Setting {
    const char* name;
    SettingField field;
    const char* byDefault = nullptr;  // the value as a file line gives it; null: none
    ListingSection section = kNotListed;
    Shown shown = Shown::Value;
    const char* example = nullptr;  // the text of the Example, ExampleWhenUnset and Fixed forms
    ReadSetting read = nullptr;
    int32_t floor = INT32_MIN;  // an integer below it is stored as the floor
    bool orAuto = false;        // an integer key that also takes "auto", stored as 0

    constexpr Setting listed(ListingSection s, Shown how = Shown::Value,
                             const char* text = nullptr) const {
        Setting row = *this;
        row.section = s;
        row.shown = how;
        row.example = text;
        return row;
    }
    constexpr Setting readBy(ReadSetting reader) const {
        Setting row = *this;
        row.read = reader;
        return row;
    }
    constexpr Setting atLeast(int32_t n) const {
        Setting row = *this;
        row.floor = n;
        return row;
    }
    constexpr Setting orAutoAsZero() const {
        Setting row = *this;
        row.orAuto = true;
        return row;
    }
    bool isItem() const { return std::holds_alternative<ItemType>(field); }
};

// Every row, in listing order within each section.
std::span<const Setting> settings();
// The row of a key (exact, case-sensitive), or null.
const Setting* findSetting(const char* name);

// Applies one value of the file to `config`; throws the bare reason and then
// changes nothing (a device list keeps the entries before the refused one).
// An item row sets the item and clears its unset flag.
void applySetting(Config& config, const Setting& row, const char* value);
// Stores the row's default, without the side effects of reading it from a
// file (HOME, user and group lookups); rows without a default are left alone.
void applyDefault(Config& config, const Setting& row);
// The present value as a file line would give it; none for a row without a
// stored value (refused keys, logLevel raisers) and an unset optional text.
std::optional<String> settingText(const Config& config, const Setting& row);

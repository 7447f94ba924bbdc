/*
 * Checks the two line parsers against tables of sample output. A row pairs one line with the kind,
 * the numbers and, for cdrecord, the explanation and session flag that the parser must return. The
 * loops hand each line to the parser on its own, so no state passes from row to row, and they use
 * non-fatal expectations so that one wrong row does not hide the rows after it.
 */
#include "recording/tool_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Kind = CdrecordLine::Kind;

// Turns a kind into a word for failure messages. The enum value is the index, so the strings must
// stand in the order of the enumerators; a kind inserted in the middle needs its name at the same
// position, or all names after it shift.
const char* kindName(Kind kind) {
    static const char* const names[] = {
        "other",
        "capacity",
        "cannotReadFirstWritable",
        "cdb",
        "cmdFinished",
        "secsize",
        "erasable",
        "notErasable",
        "lastChance",
        "manufacturerIndex",
        "mayNotFit",
        "reloadDisk",
        "senseCode",
        "senseKey",
        "startWrite",
        "trackSize",
        "trackProgress",
        "highSpeedMedium",
    };
    return names[static_cast<int>(kind)];
}

// Lines as cdrecord and wodim print them (most taken from the transcripts in
// tests/fixtures/tool-output), with what each one says.
TEST(ParseCdrecordLine, RecognisesEachPatternInItsOrder) {
    // The defaults of the last two members describe a line that says nothing about them. Session
    // is 1 for a single session, 0 for a multi session and -1 when the line names neither, as in
    // the dummy SAO row.
    struct Case {
        const char* line;
        Kind kind;
        std::vector<int32_t> values;
        std::optional<std::string> explanation = std::nullopt;
        int session = -1;
    };
    // Near misses stand beside the matches: a capacity line with two of its three numbers is
    // "other", and so is "cmd finished" after a leading space. Numbers after 0x and the first CDB
    // byte are read as hexadecimal, and speed "10.0" gives 10. An explanation ends at the closing
    // parenthesis or after 45 characters, which is why the crc text stops at "(ultra-d". A
    // progress line has three values, or four when it shows the fifo.
    const Case cases[] = {
        {"Blocks total: 336225 Blocks current: 336225 Blocks remaining: 78466",
         Kind::capacity,
         {336225, 336225, 78466}},
        {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: -1130",
         Kind::capacity,
         {359849, 359849, -1130}},
        {"Blocks total: 336225 Blocks current: 336225", Kind::other, {}},
        {"wodim: Cannot read first writable address.", Kind::cannotReadFirstWritable, {}},
        {"CDB:  00 00 00 00 00 00", Kind::cdb, {0}},
        {"CDB:  2A 00 00 00 00 00 00 00 1F 00", Kind::cdb, {0x2A}},
        {"CDB: 5D 00 00 00 00 00 00 00 20 00", Kind::cdb, {0x5D}},
        {"cmd finished after 0.004s timeout 40s", Kind::cmdFinished, {}},
        {" cmd finished after 0.004s", Kind::other, {}},
        {"Current Secsize: 2048", Kind::secsize, {2048}},
        {"  Is erasable", Kind::erasable, {}},
        {"  Is not erasable", Kind::notErasable, {}},
        {"  Is not unrestricted", Kind::other, {}},
        {"Last chance to quit, starting real write in  2 seconds.", Kind::lastChance, {}},
        {"Last chance to quit, starting real write i   0 seconds. Operation starts.",
         Kind::lastChance,
         {}},
        {"Manuf. index: 22", Kind::manufacturerIndex, {22}},
        {"WARNING: Data may not fit on current disk.", Kind::mayNotFit, {}},
        {"Re-load disk and hit <CR>", Kind::reloadDisk, {}},
        {"Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0",
         Kind::senseCode,
         {0x3A, 0x01},
         "medium not present - tray closed"},
        {"Sense Code: 0x08 Qual 0x03 (logical unit communication crc error (ultra-dma/32)) Fru 0x0",
         Kind::senseCode,
         {0x08, 0x03},
         "logical unit communication crc error (ultra-d"},
        {"Sense Code: 0xA0 Qual 0x80 (vendor unique sense code 0xA0) [No matching qualifier] Fru "
         "0x0",
         Kind::senseCode,
         {0xA0, 0x80},
         "vendor unique sense code 0xA0"},
        {"Sense Code: 0x30 Qual 0x06 Fru 0x0", Kind::senseCode, {0x30, 0x06}},
        {"Sense Code: 0x30 Qual 0x06 ) backwards ( Fru 0x0", Kind::senseCode, {0x30, 0x06}},
        {"Sense Key: 0x2 Not Ready, Segment 0", Kind::senseKey, {2}},
        {"Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A 01 00 00", Kind::other, {}},
        {"Starting to write CD/DVD at speed 4 in write mode for single session.",
         Kind::startWrite,
         {4},
         std::nullopt,
         1},
        {"Starting to write CD/DVD at speed  10.0 in real TAO mode for multi session.",
         Kind::startWrite,
         {10},
         std::nullopt,
         0},
        {"Starting to write CD/DVD at speed 0 in dummy SAO mode", Kind::startWrite, {0}},
        {"Track 01: data  503 MB        ", Kind::trackSize, {1, 503}},
        {"Track 02: audio   35 MB (03:30.00) no preemp pad", Kind::trackSize, {2, 35}},
        {"Track 01:   0 of 503 MB written.", Kind::trackProgress, {1, 0, 503}},
        {"Track 01:   1 of 503 MB written (fifo  98%).", Kind::trackProgress, {1, 1, 503, 98}},
        {"Track 01:  185 of  189 MB written (fifo 100%) [buf 100%]  10.0x.",
         Kind::trackProgress,
         {1, 185, 189, 100}},
        {"Track 01: Total bytes read/written: 527886336/527886336 (257757 sectors).",
         Kind::other,
         {}},
        {"cdrecord: Trying to use high speed medium on low speed writer.",
         Kind::highSpeedMedium,
         {}},
        {"Fixating...", Kind::other, {}},
        {"", Kind::other, {}},
        // The first pattern that matches decides: an error text glued onto a
        // progress line wins.
        {"Track 01:   12 of  300 MB written (fifo  98%) [buf  97%]   4.0x.wodim: Cannot read first "
         "writable address.",
         Kind::cannotReadFirstWritable,
         {}},
    };
    for (const Case& c : cases) {
        // All rows share one test, so the trace is what tells which line a failure belongs to.
        SCOPED_TRACE(c.line);
        CdrecordLine r = parseCdrecordLine(c.line);
        // Comparing names instead of enum values makes a mismatch print as, say, "secsize" against
        // "other".
        EXPECT_STREQ(kindName(r.kind), kindName(c.kind));
        EXPECT_EQ(r.fields, static_cast<int>(c.values.size()));
        // The first r.fields entries of values are the ones compared; what the parser leaves in
        // the rest of the array is not part of the check.
        EXPECT_EQ(std::vector<int32_t>(r.values, r.values + r.fields), c.values);
        EXPECT_EQ(r.explanation, c.explanation);
        EXPECT_EQ(r.session, c.session);
    }
}

TEST(ParseCdrdaoLine, RecognisesTrackRowsAndBothProgressForms) {
    using DaoKind = CdrdaoLine::Kind;
    struct Case {
        const char* line;
        DaoKind kind;
        std::vector<int32_t> values;
    };
    // A DATA row gives the track number and the number after the word, so " 1 DATA 4" becomes {1,
    // 4}, while an AUDIO row is "other". Of two buffer percentages the first is taken: "Buffers
    // 87% 94%" gives 87. Without a buffer part there are two values instead of three.
    const Case cases[] = {
        {" 1      DATA    4      00:00:00(     0)     03:18:50( 14900)",
         DaoKind::dataTrack,
         {1, 4}},
        {" 1      AUDIO   0      00:00:33(    33)     03:18:50( 14900)", DaoKind::other, {}},
        {"Wrote 12 of 18 MB (Buffer 95%).", DaoKind::progress, {12, 18, 95}},
        {"Wrote 1 of 18 MB (Buffers 100%  94%).", DaoKind::progress, {1, 18, 100}},
        {"Wrote 5 of 18 MB (Buffers  87%  94%).", DaoKind::progress, {5, 18, 87}},
        {"Wrote 3 of 18 MB.", DaoKind::progress, {3, 18}},
        {"Wrote 8056 blocks. Buffer fill min 100%/max 100%.", DaoKind::other, {}},
        {"Writing track 01 (mode MODE1_RAW/MODE1_RAW )...", DaoKind::other, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CdrdaoLine r = parseCdrdaoLine(c.line);
        EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
        // Building the vector from r.fields entries checks the count as well, since vectors of
        // different length are unequal.
        EXPECT_EQ(std::vector<int32_t>(r.values, r.values + r.fields), c.values);
    }
}

}  // namespace

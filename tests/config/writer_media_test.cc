// Reading what a drive writes from the lines of its capability and profile
// reports, as real cdrecord and wodim print them.
#include "config/writer_media.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config_fixture.h"

namespace {

TEST(WriterMediaLines, CapabilityLinesNameTheMediumAndWhetherItIsWritten) {
    struct Case {
        const char* line;
        uint32_t medium;
        bool writes;
    } cases[] = {
        {"  Does write CD-R media", kWritesCDR, true},
        {"  Does write CD-RW media", kWritesCDRW, true},
        {"  Does write DVD-R media", kWritesDVDminusR, true},
        {"  Does not write DVD-R media", kWritesDVDminusR, false},
        {"  Does write DVD-RAM media", kWritesDVDRAM, true},
        {"  Does not write DVD-RAM media", kWritesDVDRAM, false},
        // The CD-RW speed classes of the MMC-4 list say nothing about CD-RW itself.
        {"  Does write multi speed       CD-RW media", 0, false},
        {"  Does not write ultra high speed+ CD-RW media", 0, false},
        {"  Does read DVD-R media", 0, false},
        {"  Does support test writing", 0, false},
        {"Does write DVD-R", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Starting from the opposite of the expected answer makes a call that never assigns writes
        // fail the check below.
        bool writes = !c.writes;
        EXPECT_EQ(capabilityLine(c.line, writes), c.medium);
        // A result of 0 means the line names no medium; writes then has no meaning, and the false
        // in those rows is only a filler.
        if (c.medium != 0) {
            EXPECT_EQ(writes, c.writes);
        }
    }
}

// The result has three outcomes: a medium, 0 for a profile line whose profile adds no medium, and
// nullopt for a line that is not read as a profile at all. The number decides, not the name in
// brackets, and its width counts: 0x001A is read while 0x1A is not.
TEST(WriterMediaLines, ProfileLinesGiveTheMediumOfTheProfileNumber) {
    struct Case {
        const char* line;
        std::optional<uint32_t> medium;
    } cases[] = {
        {"Profile: 0x001A (DVD+RW) ", kWritesDVDplusRW},
        {"Profile: 0x001B (DVD+R) (current)", kWritesDVDplusR},
        {"Profile: 0x0012 (DVD-RAM) ", kWritesDVDRAM},
        {"Profile: 0x0011 (DVD-R sequential recording) ", kWritesDVDminusR},
        {"Profile: 0x0009 (CD-R) (current)", kWritesCDR},
        // Older cdrecord prints the number alone.
        {"Profile: 0x000A (current)", kWritesCDRW},
        {"Profile: 0x001A", kWritesDVDplusRW},
        {"Profile: 0x002B (DVD+R/DL) ", 0u},
        {"Profile: 0x0010 (DVD-ROM) ", 0u},
        {"Profile: 0x0008 (CD-ROM) (current)", 0u},
        {"Current: 0x001B (DVD+R)", std::nullopt},
        {"Profile: 0x1A (DVD+RW)", std::nullopt},
        {" Mounted Media:         2Bh, DVD+R Double Layer", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(profileLine(c.line), c.medium);
    }
}

// An absent report differs from a report of 0. Capabilities of 0 say that the drive writes
// nothing, so its DVD+RW profile is dropped; absent capabilities are taken as a CD writer, to
// which a DVD+R profile is added. The type text counts only when both reports are absent.
TEST(WriterMediaOf, TheDriveReportsOutweighTheTypeText) {
    // A drive whose capability report covers CD, DVD-R and DVD-RAM; the DVD+ media can then come
    // only from its profiles, and the expected result is the union of both.
    const uint32_t cdAndMinus = kWritesCD | kWritesDVDminusR | kWritesDVDRAM;
    struct Case {
        const char* what;
        std::optional<uint32_t> capabilities, profiles;
        const char* type;
        uint32_t media;
    } cases[] = {
        {"a DVD writer whose type names no +RW", cdAndMinus, kWritesCD | kWritesDVDplus,
         "HL-DT-ST DVDRAM MX05", cdAndMinus | kWritesDVDplus},
        {"a type naming DVD+RW on a drive without the profile", kWritesCD, kWritesCD,
         "SONY DVD+RW 1.0g", kWritesCD},
        {"a reader listed as a writer keeps its DVD+RW profile to itself", 0u, kWritesDVDplusRW,
         "LYRSIM DVD-ROM 1.0", 0},
        {"no capability report: a writer of CDs", std::nullopt, kWritesDVDplusR, "X DVD 1.0",
         kWritesCD | kWritesDVDplusR},
        {"no reports at all: the type text decides DVD+", std::nullopt, std::nullopt,
         "SONY DVD+RW 1.0g", kWritesCD | kWritesDVDplus},
        {"no reports at all, a CD writer", std::nullopt, std::nullopt, "PLEXTOR CD-R 1.10",
         kWritesCD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(writerMediaOf(c.capabilities, c.profiles, c.type), c.media);
    }
}

// Semicolons separate writers and commas the media of one writer; case and surrounding spaces do
// not matter. A trailing semicolon still opens an entry, so "CD;" gives two, while an empty text
// gives none.
TEST(StatedWriterMedia, EachWritersEntryListsItsMedia) {
    using Media = std::vector<uint32_t>;
    struct Case {
        const char* text;
        Media media;
    } cases[] = {
        {"CD;CD,DVD+RW,DVD+R", {kWritesCD, kWritesCD | kWritesDVDplus}},
        {" cd-r , dvd+rw ; DVD-RAM", {kWritesCDR | kWritesDVDplusRW, kWritesDVDRAM}},
        // An empty entry leaves its writer to detection.
        {";CD-RW", {0, kWritesCDRW}},
        {"CD;", {kWritesCD, 0}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(statedWriterMedia(c.text, Config::kMaxDevices), c.media);
    }
    // One entry is well below the limit of 10, so the throw comes from the bare word DVD, which
    // names no accepted medium.
    EXPECT_THROW(statedWriterMedia("CD,DVD", 10), Exception);
    // Three entries exceed the limit of 2 passed as the second argument.
    EXPECT_THROW(statedWriterMedia("CD;CD;CD", 2), Exception);
    // The names come out one by one: kWritesCD covers both CD-R and CD-RW, so it is written as
    // two.
    EXPECT_EQ(writerMediaNames(kWritesCD | kWritesDVDplusRW), "CD-R,CD-RW,DVD+RW");
    EXPECT_EQ(writerMediaNames(0), "none");
}

class StatedMediaTest : public ConfigDirTest {};

TEST_F(StatedMediaTest, StatedMediaWinOverTheDrivesAndTheType) {
    // The empty first entry states nothing for writer 0, and CD-R is stated for writer 1. Writers
    // 2 and 3 lie beyond the list and are treated like an empty entry.
    auto loaded = loadText("writerMedia = ;CD-R\n");
    ASSERT_EQ(errorOf(*loaded), "(no error)");
    Config& config = *loaded;
    config.writerDVDplusRW[0] = 1;  // the type text alone: CD and DVD+
    // Writer 1 is given wider detected media than its stated CD-R; the stated value must replace
    // them, not be merged with them.
    config.writerMedia[1] = kWritesCD | kWritesDVDplusRW;
    config.writerMedia[2] = kWritesCDRW;
    EXPECT_EQ(writerMediaAt(config, 0), kWritesCD | kWritesDVDplus);
    EXPECT_EQ(writerMediaAt(config, 1), kWritesCDR);
    EXPECT_EQ(writerMediaAt(config, 2), kWritesCDRW);
    // Nothing was stated or set here for writer 3, so it falls back to plain CD media.
    EXPECT_EQ(writerMediaAt(config, 3), kWritesCD);
}

}  // namespace

/*
 * Replays a recorded transcript through a real child process, so starting the tool, reading its
 * lines and collecting its result are tested without a drive. The fixture writes a shell script
 * into a temporary directory and publishes a config that points at it. The other tests skip the
 * process and hand single lines to interpret(), then read the parsed state through the getters or
 * the DiscInfo.
 */
#include "recording/cdrdao.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "test_support.h"

namespace {

// A stand-in for cdrdao that prints the transcript named by its last argument
// without its three provenance lines.
const char* const kPlayer =
    "#!/bin/sh\n"
    "for argument; do transcript=$argument; done\n"
    "exec tail -n +4 \"$transcript\"\n";

class CdrdaoTest : public ::testing::Test {
  protected:
    // Publishing has to come before a Cdrdao is built, because the tests construct it from
    // Config::current().
    void SetUp() override {
        writeFile(dir.file("cdrdao"), kPlayer, true);
        auto config = makeConfig(dir);
        config->cdrdaoPath = dir.file("cdrdao").c_str();
        publishConfig(config);
    }

    TempDir dir;
    DiscInfo info;
};

TEST_F(CdrdaoTest, DataWriteReportsProgressOfThePluralForm) {
    Cdrdao cdrdao(*Config::current(), &info);
    EXPECT_EQ(std::string(cdrdao.getArg(0)), dir.file("cdrdao"));
    cdrdao.addArg("%s", transcript("cdrdao-write-data-ok-lkml-01.txt").c_str());
    cdrdao.start(nullptr, false);
    int progressLines = 0;
    std::string last;
    while (const char* line = cdrdao.nextLine(10)) {
        if (cdrdao.getLineKind() == Cdrdao::kProgressLine) {
            progressLines++;
            // Progress lines arrive one megabyte at a time, so the running count doubles as the
            // expected figure, from 1 to 18.
            EXPECT_EQ(cdrdao.getWrittenMB(), progressLines) << line;
            EXPECT_EQ(cdrdao.getTotalMB(), 18) << line;
            EXPECT_EQ(cdrdao.getBufferPercent(), 100) << line;
        }
        last = line;
    }
    EXPECT_EQ(progressLines, 18);
    EXPECT_EQ(last, "Writing finished successfully.");
    // The kind follows the latest line, so the closing message replaces kProgressLine.
    EXPECT_EQ(cdrdao.getLineKind(), Cdrdao::kOtherLine);
    EXPECT_EQ(cdrdao.getResult(), 0);
}

TEST_F(CdrdaoTest, OnlyTrackOneMarksTheSourceAsData) {
    struct Case {
        const char* line;
        int32_t firstTrackData;
    };
    const Case cases[] = {
        {" 1      DATA    4      00:00:00(     0)     51:24:58(231358)", 1},
        {" 2      DATA    4      51:24:58(231358)     00:02:00(   150)", 0},
        {" 1      AUDIO   0      00:00:33(    33)     03:18:50( 14900)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh DiscInfo per case keeps the 1 set by the first line from leaking into the cases
        // that expect 0.
        DiscInfo disc;
        Cdrdao cdrdao(*Config::current(), &disc);
        cdrdao.interpret(c.line);
        EXPECT_EQ(disc.firstTrackData, c.firstTrackData);
    }
    Cdrdao withoutDisc(*Config::current(), nullptr);  // must not touch a DiscInfo
    withoutDisc.interpret(" 1      DATA    4      00:00:00(     0)     51:24:58(231358)");
}

TEST_F(CdrdaoTest, BufferFigureDefaultsTo100) {
    Cdrdao cdrdao(*Config::current(), &info);
    cdrdao.interpret("Wrote 12 of 18 MB (Buffer 95%).");
    EXPECT_EQ(cdrdao.getBufferPercent(), 95);
    // Without a buffer figure the value returns to 100 instead of keeping the 95 from the line
    // before.
    cdrdao.interpret("Wrote 13 of 18 MB.");
    EXPECT_EQ(cdrdao.getLineKind(), Cdrdao::kProgressLine);
    EXPECT_EQ(cdrdao.getWrittenMB(), 13);
    EXPECT_EQ(cdrdao.getBufferPercent(), 100);
    // With two percentages the first one counts.
    cdrdao.interpret("Wrote 5 of 18 MB (Buffers  87%  94%).");
    EXPECT_EQ(cdrdao.getBufferPercent(), 87);
}

}  // namespace

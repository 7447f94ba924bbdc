// The client's display of job lines, its progress bar and the status view,
// without a server.
#include "client/display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/job.h"
#include "client/messages.h"
#include "client/status_view.h"

namespace {

// What a plain display prints for the job lines.
std::string plainView(const std::vector<std::string>& lines, bool showTools,
                      const JobNames& names = {}) {
    // open_memstream makes a stream that writes into a heap buffer it allocates and grows itself.
    // It stores the address and the length in these two variables, which stay owned by the caller.
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        // The inner block ends the lives of the view and the display before the stream is closed,
        // so neither can still write to a closed FILE. The view holds on to the display, hence the
        // order of declaration: it is destroyed first.
        Display display(out, false);
        JobView view(display, showTools, names);
        for (const std::string& line : lines) view.onLine(line);
        display.endProgress();
    }
    // Closing flushes the stream and brings buffer and size up to date. Before that they need not
    // cover all that was printed, so the text is copied only afterwards, and the buffer is freed
    // once the copy exists.
    std::fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

}  // namespace

// Feeds one job from queue to verification through a single view, so that later lines depend on
// earlier ones: a percentDone hint carries no stage of its own and is labelled by the last stage
// hint, first "making image", later "verifying".
TEST(JobView, PlainLinesForStagesProgressAndQueue) {
    // Three of these lines leave no trace in the expected text: the CDRECORD and Duveroror lines,
    // because tool output is off, and the KByte hint.
    const std::string shown = plainView(
        {
            "HINT rank 2",
            "HINT rank 1",
            "INFO Please insert a disc into writer 1",
            "HINT writer reserved",
            "HINT CD detected",
            "HINT making image",
            "HINT percentDone 10.500000",
            "HINT percentDone 10.900000",  // the same whole percent: no new line
            "HINT image ready",
            "HINT cdrecord started",
            "CDRECORD Track 01:    1 of   10 MB written (fifo 100%)",
            "HINT capacity 672450 672450 377500",
            "HINT Track 01: 5 of 10",
            "HINT KByte 2048",
            "HINT fixating",
            "HINT verifying",
            "Duveroror 3",
            "HINT percentDone 100",
        },
        false);
    // The capacity figures are KB shown in MB of 1024 KB: 672450 / 1024 gives 656.7 and 377500 /
    // 1024 gives 368.7. A rank of 1 takes the singular "client". Percentages are cut, not rounded,
    // so 10.5 and 10.9 both count as 10.
    EXPECT_EQ(shown,
              "waiting for a writer: 2 clients before this one\n"
              "waiting for a writer: 1 client before this one\n"
              "Please insert a disc into writer 1\n"
              "writer reserved\n"
              "insert a blank CD-R into the writer, Ctrl-C cancels\n"
              "medium found\n"
              "making the image\n"
              "making image 10%\n"
              "image ready\n"
              "writing\n"
              "medium: 656.7 MB free of 656.7 MB, 368.7 MB left after this session\n"
              "writing 50% Track 01: 5 of 10 MB\n"
              "fixating\n"
              "verifying\n"
              "verifying 100%\n");
}

TEST(JobView, TheWaitForADiscNamesTheWriterAndAnAudioDiscItsTrack) {
    JobNames names;
    names.medium = "a DVD+RW";
    names.tracks = 3;
    // The writer's facts come through a callback, and its 125 seconds appear as 2:05. Where no
    // callback is set, as in the test above, the prompt speaks only of "the writer" and gives no
    // time.
    names.findWriter = [] { return WriterFacts{2, "SIM DVD+RW", 125}; };
    // With a track count known, the progress text becomes "track 2 of 3" in place of the "Track
    // 02:" of the hint. The percentage still comes from the megabytes, 5 of 10.
    EXPECT_EQ(plainView({"HINT writer reserved", "HINT CD detected", "HINT cdrecord started",
                         "HINT Track 02: 5 of 10"},
                        false, names),
              "writer reserved\n"
              "insert a DVD+RW into writer 2 (SIM DVD+RW), 2:05 left, Ctrl-C cancels\n"
              "medium found\n"
              "writing\n"
              "writing 50% track 2 of 3, 5 of 10 MB\n");
}

TEST(Messages, KnownRefusalsInPlainWordsWithTheServersText) {
    RefusalContext limit;
    limit.sessionLimitMB = 100;
    RefusalContext shortOfRoom;
    // The shortage is given in KB: 3 * 1024 + 512 = 3584 KB, which the message shows as 3.5 MB.
    shortOfRoom.shortKB = 3 * 1024 + 512;
    RefusalContext blanking;
    blanking.job = RefusalContext::Job::kBlank;
    RefusalContext stored;
    stored.storedSession = "photos";
    // Each case pairs a server line with what the client knows. The same ERR line appears with and
    // without its context, because the explanation depends on both; the original line is kept in
    // brackets behind it.
    const struct {
        std::string line;
        RefusalContext context;
        std::string shown;
    } cases[] = {
        {"ERR session to big", limit,
         "the session is too big for the server's limit of 100 MB (ERR session to big)"},
        {"ERR may not fit", shortOfRoom,
         "the data need 3.5 MB more than the disc has (ERR may not fit)"},
        {"ERR incompatible medium installed", blanking,
         "this disc cannot be blanked because it is a CD-R: only a CD-RW or a DVD+RW can be "
         "blanked (ERR incompatible medium installed)"},
        {"ERR empty session", stored, "no stored session named photos (ERR empty session)"},
        // Where the client knows too little, the text stays as it came.
        {"ERR incompatible medium installed", {}, "ERR incompatible medium installed"},
        {"ERR empty session", {}, "ERR empty session"},
        {"ERR out of disk space", limit, "ERR out of disk space"},
    };
    for (const auto& c : cases) EXPECT_EQ(explainRefusal(c.line, c.context), c.shown);

    // The room is given in MB, the session limit first and the free spool second, while the upload
    // size is in KB. At 101 MB both limits are exceeded and the session limit is the one named; 41
    // MB exceeds only the spool.
    const UploadRoom room{100, 40};
    EXPECT_EQ(
        uploadTooLarge(101 * 1024, room),
        "lyradesk: the upload is 101.0 MB, more than the server's limit of 100 MB per session");
    EXPECT_EQ(uploadTooLarge(41 * 1024, room),
              "lyradesk: the upload is 41.0 MB, more than the 40 MB the server's spool has free");
    // An upload that fills the free spool exactly still fits, so there is no message.
    EXPECT_EQ(uploadTooLarge(40 * 1024, room), std::nullopt);
    // A default UploadRoom sets no limit, so even 2^30 KB, a whole TiB, passes.
    EXPECT_EQ(uploadTooLarge(1 << 30, UploadRoom{}), std::nullopt);
}

TEST(JobView, PercentagesAreClampedAndWhatIsNoNumberIgnored) {
    // Overflow and underflow count as numbers: 1e999 ends at 100 and 1e-999 at 0. Infinity, NaN,
    // trailing characters and an empty value print nothing at all. For a track only the percentage
    // is clamped; the text keeps the 250 of 10 as sent.
    const std::pair<std::string, std::string> cases[] = {
        {"HINT percentDone 250", "working 100%\n"},
        {"HINT percentDone 1e10", "working 100%\n"},
        {"HINT percentDone 1e999", "working 100%\n"},
        {"HINT percentDone -5", "working 0%\n"},
        {"HINT percentDone 1e-999", "working 0%\n"},
        {"HINT percentDone inf", ""},
        {"HINT percentDone nan", ""},
        {"HINT percentDone 12%", ""},
        {"HINT percentDone ", ""},
        {"HINT Track 01: 250 of 10", "working 100% Track 01: 250 of 10 MB\n"},
        // Numbers out of range make the hint a plain line.
        {"HINT Track 01: 99999999999999999999 of 10", "Track 01: 99999999999999999999 of 10\n"},
        {"HINT rank 99999999999", "rank 99999999999\n"},
        {"HINT capacity 1 2 99999999999999999999", "capacity 1 2 99999999999999999999\n"},
    };
    // Each case gets a fresh view that has seen no stage hint, which is why the label is the
    // general "working".
    for (const auto& [line, shown] : cases) EXPECT_EQ(plainView({line}, false), shown) << line;
}

TEST(JobView, ToolOutputOnlyWhenAsked) {
    const std::vector<std::string> lines = {"CDRECORD Starting to write", "MKISOFS 12.5% done",
                                            "Duveroror error: /a differs"};
    // Even a tool line that reports an error is held back when tool output is off.
    EXPECT_EQ(plainView(lines, false), "");
    // When shown, tool lines keep their prefix, and a percentage inside one is not turned into
    // progress.
    EXPECT_EQ(plainView(lines, true),
              "CDRECORD Starting to write\nMKISOFS 12.5% done\nDuveroror error: /a differs\n");
}

TEST(Display, ControlCodesInTextsAreShownEscaped) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        Display display(out, false);
        // Tab and carriage return get their short escapes, while ESC and DEL get two upper-case
        // hex digits.
        display.line("tab\there \x1b[2Jcleared\rback\x7f");
        // Label and detail are escaped as well. A raw line feed in the label would split the
        // progress line in two; the only real line breaks in the result are those the display adds
        // itself.
        display.progress("up\nload", 0.5, "a\tb");
    }
    std::fclose(out);
    // The string is built from the buffer here, so the buffer may be freed only after this check.
    // EXPECT_EQ does not leave the test on failure, so the free is reached either way.
    EXPECT_EQ(std::string(buffer, size),
              "tab\\there \\x1B[2Jcleared\\rback\\x7F\nup\\nload 50% a\\tb\n");
    free(buffer);
}

TEST(Printable, C1ControlsAreEscapedAndUtf8CharactersKept) {
    // Bytes 80 to 9F are escaped unless they belong to a valid UTF-8 character that is not itself
    // a C1 control. In the overlong E0 82 9B, for example, E0 lies outside that range and stays,
    // while 82 and 9B are escaped one by one.
    const std::pair<std::string, std::string> cases[] = {
        // CSI of an 8-bit terminal; CSI and NEL of a UTF-8 one.
        {"\x9B[2J", "\\x9B[2J"},
        {"a\xC2\x9B[2J\xC2\x85", "a\\xC2\\x9B[2J\\xC2\\x85"},
        // Characters that hold the bytes 82 and 9B stay, as do NBSP and a
        // four-byte character.
        {"\xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC \xDB\x9B \xF0\x9F\x98\x80",
         "\xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC \xDB\x9B \xF0\x9F\x98\x80"},
        // No character: an overlong U+009B, a surrogate, one above U+10FFFF.
        {"\xE0\x82\x9B", "\xE0\\x82\\x9B"},
        {"\xED\xA0\x80 \xF4\x90\x80\x80", "\xED\xA0\\x80 \xF4\\x90\\x80\\x80"},
        // Latin-1 letters and a cut character stay.
        {"\xFF\xE9\xC2", "\xFF\xE9\xC2"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << shown;
}

TEST(Display, BarLineFitsItsWidthAndShowsThePercentage) {
    struct Case {
        double fraction;
        int width;
        std::string line;
    };
    // A fraction above 1 is drawn as full, and a negative one means the share is unknown: empty
    // bar, blanks for the percentage. At width 20 there is no room for a bar and it is dropped; at
    // width 10 the remaining text is cut to 9 characters.
    const Case cases[] = {
        {0.5, 40, "upload [==========>         ]  50% 1 MB"},
        {1.0, 40, "upload [====================] 100% 1 MB"},
        {1.7, 40, "upload [====================] 100% 1 MB"},
        {-1, 40, "upload [                     ]     1 MB"},
        {0.5, 20, "upload  50% 1 MB"},
        {0.5, 10, "upload  5"},
    };
    for (const Case& c : cases) {
        const std::string line = Display::barLine("upload", c.fraction, "1 MB", c.width);
        EXPECT_EQ(line, c.line) << c.fraction << " " << c.width;
        // The line must stay shorter than the width, since many terminals wrap once the last
        // column is filled, and a wrapped line could not be redrawn in place.
        EXPECT_LT(static_cast<int>(line.size()), c.width);
    }
}

TEST(StatusView, WritersWithTheirProgressAndTheFiguresOfTheServer) {
    const nlohmann::json status = nlohmann::json::parse(R"({
        "product": "Lyrserver", "version": "2.4.2", "configurationError": null,
        "writers": [
            {"number": 1, "type": "CD-RW", "stateCode": 4, "state": "writing", "progress": 50,
             "fifo": 98, "holder": "ann", "reservationSecondsLeft": 0},
            {"number": 2, "type": "DVD+RW", "stateCode": 1, "state": "reserved", "progress": 0,
             "fifo": 100, "holder": null, "reservationSecondsLeft": 125},
            {"number": 3, "type": "CD-RW", "stateCode": 0, "state": "free"}],
        "readers": [{"number": 1, "id": "LYRSIM DVD-ROM", "stateCode": 0, "state": "free"}],
        "connections": {"open": 2, "limit": 20}, "sessions": {"open": 1, "limit": 2},
        "spool": {"sessions": 3, "usedMB": 12, "limitMB": 1600, "limitMBPerSession": 800},
        "statistics": {"sessionsSinceStart": 1, "sessionsTotal": 4, "writtenMBSinceStart": 5,
                       "writtenMBTotal": 20},
        "recentSessions": [{"number": 4, "date": "2026-12-21", "time": "02:30", "client": "ann",
                            "size": 5, "result": "OK"}]})");
    // Only the writing drive gets a bar line, 59 characters long for a width of 60. Its 39 cells
    // at 50% give 19 full ones and the arrow head. A null holder and a reservation of 0 seconds
    // add nothing to a row, and the fields writer 3 lacks do no harm.
    EXPECT_EQ(renderStatus(status, 60),
              "Lyrserver 2.4.2\n"
              "writers:\n"
              "  1 (CD-RW) writing, for ann\n"
              "    [===================>                   ]  50% fifo 98%\n"
              "  2 (DVD+RW) reserved, reserved for 2:05 more\n"
              "  3 (CD-RW) free\n"
              "readers:\n"
              "  1 (LYRSIM DVD-ROM) free\n"
              "connections: 2 of 20, open sessions: 1 of 2\n"
              "spool: 3 sessions, 12 of 1600 MB used (800 MB per session)\n"
              "burnt: 1 sessions and 5 MB since the start, 4 sessions and 20 MB in all\n"
              "recent sessions:\n"
              "  4  2026-12-21 02:30  ann  5  OK\n");
    // A value of the wrong type counts as an empty list: the heading stays, without rows. The
    // missing product becomes a dash, and the missing readers leave out even their heading.
    EXPECT_EQ(renderStatus(nlohmann::json::parse(R"({"version": "x", "writers": "odd"})"), 60)
                  .substr(0, 19),
              "- x\nwriters:\nconnec");
}

TEST(StatusView, OddNumbersShowAsLimitsOrUnknownAndLineBreaksEscaped) {
    // Numbers beyond the range go to the nearest limit: progress 250 to 100, fifo -3 to 0, fifo
    // 1e300 to 100. A progress that is text is unknown and leaves the bar empty, and a missing
    // fifo shows as a dash. The holder's line breaks would otherwise forge a row for a fifth
    // writer.
    const nlohmann::json status = nlohmann::json::parse(R"({"writers": [
        {"number": 1, "stateCode": 4, "state": "writing", "progress": 250, "fifo": -3},
        {"number": 2, "stateCode": 4, "state": "writing", "progress": "x", "fifo": 1e300},
        {"number": 3, "stateCode": 1e300, "state": "odd"},
        {"number": 4, "stateCode": 1, "state": "reserved", "reservationSecondsLeft": 1e300,
         "holder": "ann\nwriters:\n  5 (CD-RW) free"}]})");
    const std::string shown = renderStatus(status, 40);
    // The reservation stops at 10^12 seconds, which is 277777777 hours, 46 minutes and 40 seconds.
    // The comparison ends before the connections line, as the rest is not at issue here.
    EXPECT_EQ(shown.substr(0, shown.find("connections")),
              "- -\n"
              "writers:\n"
              "  1 (-) writing\n"
              "    [====================] 100% fifo 0%\n"
              "  2 (-) writing\n"
              "    [                   ]     fifo 100%\n"
              "  3 (-) odd\n"
              "    [                     ]     fifo -%\n"
              "  4 (-) reserved, for ann\\nwriters:\\n  5 (CD-RW) free, reserved for "
              "277777777:46:40 more\n");
}

TEST(OptionCommands, EveryRecordingOptionBecomesItsCommand) {
    // The greeting decides what may be asked for: verifying needs its hint, and copies may not
    // exceed maxCopies.
    Greeting greeting;
    greeting.hints = {"verify"};
    greeting.maxCopies = 3;
    RecordingOptions all;
    all.copies = 2;
    all.speed = 8;
    all.medium = "dvd+rw";
    all.writer = 2;
    all.verify = all.close = all.dao = all.testWrite = all.blankFirst = all.format = all.hfs = true;
    all.volumeId = "My Disc 100%";
    all.bootImage = "boot/img";
    // The vectors are compared in order, so the sequence of commands is fixed too. Joliet and Rock
    // Ridge appear without being asked for, as the second argument marks a data disc. In the
    // volume ID a space becomes %20 and the percent sign %25, which keeps the argument one word.
    EXPECT_EQ(
        optionCommands(all, true, greeting),
        (std::vector<std::string>{"setCopies 2", "setSpeed 8", "setMedium DVDplusRW", "setWriter 2",
                                  "setVerify", "setCloseCD", "setDAO", "setLaserOff", "setBlankTOC",
                                  "setFormat", "setHFS", "setJoliet", "setRockRidge",
                                  "setVolumeID My%20Disc%20100%25", "setBootImage boot/img"}));
    // Nothing asked: the disc is closed, a data disc gets Joliet and Rock Ridge.
    RecordingOptions none;
    EXPECT_EQ(optionCommands(none, true, greeting),
              (std::vector<std::string>{"setCloseCD", "setJoliet", "setRockRidge"}));
    // Without data on the disc the two file system extensions are left out, but the disc is still
    // closed.
    EXPECT_EQ(optionCommands(none, false, greeting), std::vector<std::string>{"setCloseCD"});
    none.noJoliet = none.noRockRidge = true;
    // A multi-session disc must stay open, so this flag removes the default setCloseCD; with both
    // extensions declined no command is left.
    none.multi = true;
    EXPECT_TRUE(optionCommands(none, true, greeting).empty());
    // Of all these options only multi and offline go into the burn line, in that order; the others
    // travel as commands of their own.
    EXPECT_EQ(burnSessionLine(all), "burnSession");
    all.multi = all.offline = true;
    EXPECT_EQ(burnSessionLine(all), "burnSession multi offline");
    // What the greeting did not offer is refused before anything is sent.
    RecordingOptions more;
    // One more than the three copies the greeting allows.
    more.copies = 4;
    EXPECT_THROW(optionCommands(more, true, greeting), ClientError);
    // The copies go back to unset, so that verify, which an empty greeting does not offer, is the
    // only cause left for the exception.
    more.copies = 0;
    more.verify = true;
    EXPECT_THROW(optionCommands(more, true, Greeting{}), ClientError);
}

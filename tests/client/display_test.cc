// The client's display of job lines and its progress bar, without a server.
#include "client/display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/job.h"

namespace {

// What a plain display prints for the job lines.
std::string plainView(const std::vector<std::string>& lines, bool showTools) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        Display display(out, false);
        JobView view(display, showTools);
        for (const std::string& line : lines) view.onLine(line);
        display.endProgress();
    }
    std::fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

}  // namespace

TEST(JobView, PlainLinesForStagesProgressAndQueue) {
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
    EXPECT_EQ(shown,
              "waiting for a writer: 2 jobs before this one\n"
              "waiting for a writer: 1 job before this one\n"
              "Please insert a disc into writer 1\n"
              "writer reserved\n"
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

TEST(JobView, ToolOutputOnlyWhenAsked) {
    const std::vector<std::string> lines = {"CDRECORD Starting to write", "MKISOFS 12.5% done",
                                            "Duveroror error: /a differs"};
    EXPECT_EQ(plainView(lines, false), "");
    EXPECT_EQ(plainView(lines, true),
              "CDRECORD Starting to write\nMKISOFS 12.5% done\nDuveroror error: /a differs\n");
}

TEST(Display, ControlCodesInTextsAreShownEscaped) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        Display display(out, false);
        display.line("tab\there \x1b[2Jcleared\rback\x7f");
        display.progress("up\nload", 0.5, "a\tb");
    }
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, size),
              "tab\\there \\x1B[2Jcleared\\rback\\x7F\nup\\nload 50% a\\tb\n");
    free(buffer);
}

TEST(Display, BarLineFitsItsWidthAndShowsThePercentage) {
    struct Case {
        double fraction;
        int width;
        std::string line;
    };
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
        EXPECT_LT(static_cast<int>(line.size()), c.width);
    }
}

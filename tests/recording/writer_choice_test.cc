/*
 * Checks chooseWriter, which decides for a job whether to take a writer, wait for one or refuse,
 * from the job's medium, the media each writer can write, which writers are free and a requested
 * writer. A table lists these inputs with the expected decision; shown turns the returned choice
 * into one text, so action, index and refusal message are compared at once. The cases do not
 * depend on one another, and no device or configuration is touched.
 */
#include "recording/writer_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/writer_media.h"
#include "recording/options.h"

namespace {

constexpr uint32_t kCdOnly = kWritesCD;
// kDvd writes DVD+RW and kPlusROnly does not, which is the difference the DVD+R and DVD+RW cases
// rest on.
constexpr uint32_t kDvd = kWritesCD | kWritesDVDminusR | kWritesDVDplus;
constexpr uint32_t kPlusROnly = kWritesCD | kWritesDVDplusR;

// The choice in one text: "take 2", "wait", "refuse: TEXT".
std::string shown(const WriterChoice& choice) {
    switch (choice.action) {
        case WriterChoice::Action::take: return "take " + std::to_string(choice.writer);
        case WriterChoice::Action::wait: return "wait";
        case WriterChoice::Action::refuse: return "refuse: " + choice.refusal;
    }
    return "?";
}

TEST(ChooseWriter, SendsEachJobToAWriterThatCanWriteItsMedium) {
    struct Case {
        const char* what;
        int32_t medium;
        std::vector<uint32_t> media;
        std::vector<bool> free;
        // 0 asks for no particular writer; other values count from 1, while the choice is an index
        // from 0. So requested 2 with two writers gives "take 1", and refusals name the writer by
        // its requested number.
        int32_t requested;
        std::string choice;
    } cases[] = {
        {"CD job takes the free CD-only writer before the DVD writer", kMediumCD, {kDvd, kCdOnly},
         {true, true}, 0, "take 1"},
        {"CD job takes the DVD writer when no CD-only writer is free", kMediumCD, {kCdOnly, kDvd},
         {false, true}, 0, "take 1"},
        {"CD job waits when every writer is busy", kMediumCD, {kCdOnly, kDvd}, {false, false}, 0,
         "wait"},
        {"DVD+RW job passes over a free CD writer", kMediumDVDplusRW, {kCdOnly, kDvd},
         {true, true}, 0, "take 1"},
        {"DVD+RW job waits for the busy DVD writer, not the free CD writer", kMediumDVDplusRW,
         {kCdOnly, kDvd}, {true, false}, 0, "wait"},
        {"DVD+R job prefers the writer without DVD+RW", kMediumDVDplusR, {kDvd, kPlusROnly},
         {true, true}, 0, "take 1"},
        {"DVD+RW job on a DVD+R-only writer is refused", kMediumDVDplusRW, {kCdOnly, kPlusROnly},
         {true, true}, 0, "refuse: no writer of this server can write DVD+RW media"},
        {"DVD+R job with only CD writers", kMediumDVDplusR, {kCdOnly}, {true}, 0,
         "refuse: no writer of this server can write DVD+R media"},
        {"refused at once even while every writer is busy", kMediumDVDplusRW, {kCdOnly},
         {false}, 0, "refuse: no writer of this server can write DVD+RW media"},
        {"CD job on a drive that writes nothing", kMediumCD, {0}, {true}, 0,
         "refuse: no writer of this server can write CD media"},
        {"no writer configured", kMediumCD, {}, {}, 0,
         "refuse: no writer of this server can write CD media"},
        {"requested writer free", kMediumCD, {kCdOnly, kDvd}, {true, true}, 2, "take 1"},
        {"requested writer busy is waited for though another is free", kMediumCD,
         {kCdOnly, kDvd}, {true, false}, 2, "wait"},
        {"requested writer cannot write the medium", kMediumDVDplusRW, {kCdOnly, kDvd},
         {true, true}, 1, "refuse: writer 1 cannot write DVD+RW media"},
        {"requested writer does not exist", kMediumCD, {kCdOnly}, {true}, 2,
         "refuse: there is no writer 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A vector<bool> packs its elements and has no array of bool to point to, so they are
        // copied. The extra element is not part of the length passed on.
        const std::unique_ptr<bool[]> free(new bool[c.free.size() + 1]);
        for (size_t i = 0; i < c.free.size(); i++) free[i] = c.free[i];
        EXPECT_EQ(shown(chooseWriter(c.medium, c.media, {free.get(), c.free.size()}, c.requested)),
                  c.choice);
    }
}

}  // namespace

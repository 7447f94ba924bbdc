/*
 * Checks how the words of a blank or burnSession line become a blank mode or burn flags, without a
 * server. Both tests run a table of lines through one parsing function and name the failing line.
 * Words are matched with regard to case, and a blank line without a known mode gives no value.
 */
#include "protocol/burn_arguments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "protocol/command_table.h"

TEST(BurnArguments, BlankModeWords) {
    struct Case {
        const char* line;
        std::optional<BlankMode> mode;
    } cases[] = {
        {"blank all", BlankMode::all},
        {"blank fast", BlankMode::fast},
        {"blank session", BlankMode::session},
        {"blank  fast  ", BlankMode::fast},
        {"blank fast all", BlankMode::all},  // all before fast before session
        {"blank session fast", BlankMode::fast},
        {"blank", std::nullopt},
        {"blank help", std::nullopt},
        {"blank allx", std::nullopt},
        {"blank\tfast", std::nullopt},  // only blanks part the words
    };
    for (const Case& c : cases) EXPECT_EQ(blankModeOf(c.line), c.mode) << c.line;
}

// k counts the words after the command and a1 holds the first, so "offline,multi" is one word yet
// sets both flags. --reserveWriterOffline counts only when it stands alone: with multi after it, k
// is 2 and reserve stays false.
TEST(BurnArguments, SessionBurnFlags) {
    struct Case {
        const char* line;
        int k;
        const char* a1;  // as decoded by the dispatcher
        bool multi, offline, reserve;
    } cases[] = {
        {"burnSession", 0, "", false, false, false},
        {"burnSession multi offline", 2, "multi", true, true, false},
        {"burnSession offline,multi", 1, "offline,multi", true, true, false},
        {"burnSession --reserveWriterOffline", 1, "--reserveWriterOffline", false, false, true},
        {"burnSession --reserveWriterOffline multi", 2, "--reserveWriterOffline", true, false,
         false},
        {"burnSession Multi OFFLINE", 2, "Multi", false, false, false},
    };
    for (const Case& c : cases) {
        CommandArguments args;
        args.k = c.k;
        // Bounded by the size of a1, so the copy always ends in a zero byte.
        std::snprintf(args.a1, sizeof args.a1, "%s", c.a1);
        const SessionBurnRequest r = sessionBurnRequestOf(c.line, args);
        EXPECT_EQ(r.multi, c.multi) << c.line;
        EXPECT_EQ(r.offline, c.offline) << c.line;
        EXPECT_EQ(r.reserveWriterOffline, c.reserve) << c.line;
    }
}

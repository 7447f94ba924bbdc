/*
 * Exercises the log through its static functions and checks the text that ends up in the file.
 * Most cases create a LogCapture with a level and optional debug categories, write some lines,
 * then compare log.text() with what should have come out, usually after bodies() has cut the
 * variable prefix. The level, the output and the repeat state belong to Log itself rather than to
 * an object, so the capture has to exist before the first line is written.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/string.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The log's lines with the "HHMMSS Tnnnnn Lx " prefix removed; repeat lines as they are.
std::vector<std::string> bodies(const std::string& text) {
    // The star in the level class matches debug lines, which carry "L*" in place of a digit. The
    // anchor limits the cut to the start of a line.
    static const std::regex prefix(R"(^\d{6} T\d{5,} L[0-9*] )");
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(std::regex_replace(line, prefix, ""));
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(Log, LevelFilterAndTheUnfilteredInfoAndDetail) {
    // At level 1 both level 2 calls are dropped, whichever argument type they use, while info()
    // and detail() take no level and still come out.
    LogCapture log(1);
    Log::log(2, "hidden");
    Log::log(1, "shown");
    Log::info("info %d", 3);
    Log::detail("detail %s", "x");
    Log::log(2, emptyString.append("hidden too"));
    EXPECT_EQ(bodies(log.text()), (Lines{"shown", "info 3", "detail x"}));
}

TEST(Log, LineFormatCarriesTimeThreadAndLevel) {
    LogCapture log(1);
    Log::log(1, "hello");
    std::string text = log.text();
    // regex_match() must cover the whole text, so this also proves that exactly one line was
    // written.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{6} T\d{5,} L1 hello\n)"))) << text;
}

TEST(Log, RepeatedLinesAreCountedWhateverTheirLevel) {
    LogCapture log(2);
    Log::log(1, "a");
    Log::log(1, "a");
    // Differs from the lines before it in level alone and still counts: three writes give one "a"
    // and "repeated 2 times", which appears once "b" arrives.
    Log::log(2, "a");
    Log::log(1, "b");
    EXPECT_EQ(bodies(log.text()), (Lines{"a", "repeated 2 times", "b"}));
    // Looks at the raw text, because bodies() would hide a prefix by removing it.
    EXPECT_NE(log.text().find("\nrepeated 2 times\n"), std::string::npos);  // no prefix
}

TEST(Log, NewlinesBecomeBreaks) {
    LogCapture log(1);
    // The newline at the end of the text turns into "<br>" as well; the log adds its own line end.
    Log::log(1, "*** Lyrserver 2.4.2, Sun Dec 20 10:00:00 2026\n");
    EXPECT_EQ(bodies(log.text()), (Lines{"*** Lyrserver 2.4.2, Sun Dec 20 10:00:00 2026<br>"}));
}

// No byte of a logged text can act on a terminal: controls are written as
// "\xNN", in levelled and debug lines alike, while printable UTF-8 and
// Latin-1 text stays as it is.
TEST(Log, ControlCharactersAreEscaped) {
    // The pair c2 9b is valid UTF-8 but encodes a control character, so both bytes are escaped. In
    // the cut sequence e2 stays as a printable Latin-1 byte, while 82 lies in the control range 80
    // to 9f.
    struct Case {
        const char* text;
        const char* logged;
    } cases[] = {
        {"vol\x1b]0;owned\x07id", "vol\\x1b]0;owned\\x07id"},
        {"a\r\nb\tc", "a\\x0d<br>b\\x09c"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b and \x9b", "csi \\xc2\\x9b and \\x9b"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x80"},
        {"Latin-1 caf\xe9 \xa0nbsp", "Latin-1 caf\xe9 \xa0nbsp"},
        {"cut \xe2\x82", "cut \xe2\\x82"},
    };
    for (const Case& c : cases) {
        LogCapture log(1, "x");
        Log::log(1, c.text);
        Log::debug("x", "%s", c.text);
        EXPECT_EQ(bodies(log.text()), (Lines{c.logged, c.logged})) << c.text;
    }
}

TEST(Log, DebugCategoriesAndLevelNine) {
    {
        // The list is split at the comma. "threads" is not in it, so its debug and trace lines are
        // dropped; a trace line that passes gets its category in front and level 9, even though
        // the log is at level 1.
        LogCapture log(1, "Process,Server::noDisc()");
        Log::debug("Process", "p %d", 1);
        Log::debug("Server::noDisc()", "n");
        Log::debug("threads", "terminated");
        Log::trace("Process", emptyString.append("traced"));
        Log::trace("threads", emptyString.append("not traced"));
        EXPECT_EQ(bodies(log.text()), (Lines{"p 1", "n", "Process traced"}));
        EXPECT_NE(log.text().find(" L* p 1"), std::string::npos);
        EXPECT_NE(log.text().find(" L9 Process traced"), std::string::npos);
    }
    {
        // Level 9 lets debug lines through without a category list.
        LogCapture log(9);
        Log::debug("threads", "terminated");
        EXPECT_EQ(bodies(log.text()), (Lines{"terminated"}));
    }
}

TEST(Log, DebugLinesDoNotTouchTheRepeatState) {
    LogCapture log(1, "x");
    Log::log(1, "a");
    // Written although it equals the previous line, and the next log() call still counts as a
    // repeat of the first "a".
    Log::debug("x", "a");
    Log::log(1, "a");
    Log::log(1, "b");
    EXPECT_EQ(bodies(log.text()), (Lines{"a", "a", "repeated 1 times", "b"}));
}

TEST(Log, ReopenAfterTheFileWasMovedStartsANewFile) {
    LogCapture log(1);
    Log::log(1, "before");
    Log::log(1, "before");
    std::string moved = log.dir() + "/log.old";
    ASSERT_EQ(rename(log.path().c_str(), moved.c_str()), 0);
    // The renamed file stays open until here. The pending repeat count is not lost: it becomes the
    // first line of the new file.
    Log::reopen();
    Log::log(1, "after");
    EXPECT_EQ(bodies(TempDir::read(moved)), (Lines{"before"}));
    EXPECT_EQ(bodies(log.text()), (Lines{"repeated 1 times", "after"}));
}

TEST(Log, ReopenLeavesStandardOutputOpen) {
    Log::open(true, "");
    Log::reopen();
    // F_GETFD fails on a closed descriptor, so this shows that descriptor 1 survived.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    Log::close();
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST(Log, NoOutputDropsEverything) {
    Log::close();
    Log::log(1, "dropped");  // must not crash or write anywhere
    LogCapture log(1);
    Log::log(1, "kept");
    EXPECT_EQ(bodies(log.text()), (Lines{"kept"}));
}

TEST(Log, SignalLineHasTheSameForm) {
    LogCapture log(4);
    Log::signalLine(1, "sigHupHandler: reopening the log file");
    Log::signalLine(5, "too detailed");
    std::string text = log.text();
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{6} T\d{5,} L1 sigHupHandler: reopening the log file\n)")))
        << text;
}

TEST(Log, LinesOfConcurrentThreadsStayWhole) {
    LogCapture log(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) Log::info("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
        });
    for (auto& t : threads) t.join();
    Lines lines = bodies(log.text());
    // 8 threads times 200 lines. Thread and line number make each text unique, so no line is
    // folded into a repeat count.
    ASSERT_EQ(lines.size(), 1600u);
    static const std::regex whole(R"(thread \d line \d+ x{100})");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

// Lines written by threads at once keep each thread's order, and identical
// lines from several threads are all accounted for: every line is either
// written or counted in the repeat line that follows it, never both or neither.
TEST(Log, ConcurrentThreadsKeepTheirOrderAndEveryRepeatIsCounted) {
    LogCapture log(1);
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                Log::info("thread %d line %d", t, i);
                Log::info("same text");
            }
        });
    for (auto& t : threads) t.join();
    // A different text forces out a repeat count that is still pending; without it the sum below
    // could fall short.
    Log::info("end");
    std::vector<int> next(kThreads, 0);
    long same = 0;
    std::string previous;
    static const std::regex numbered(R"(thread (\d) line (\d+))");
    static const std::regex repeat(R"(repeated (\d+) times)");
    for (const std::string& line : bodies(log.text())) {
        std::smatch m;
        if (std::regex_match(line, m, numbered)) {
            const int t = std::stoi(m[1]);
            // next[t] is the line number due from thread t, so a lost, doubled or reordered line
            // fails here.
            ASSERT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++) << "thread " << t;
        } else if (line == "same text") {
            same++;
        } else if (std::regex_match(line, m, repeat)) {
            ASSERT_EQ(previous, "same text") << "a repeat line must follow the line it counts";
            same += std::stol(m[1]);
        } else {
            ASSERT_EQ(line, "end");
        }
        previous = line;
    }
    for (int n : next) EXPECT_EQ(n, kLines);
    // Written lines plus counted repeats must give 8 * 300 = 2400.
    EXPECT_EQ(same, kThreads * kLines);
}

// Runs the real Duveroror on images made by the real genisoimage.

#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace tooltest;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// The slash in the path keeps execvp from searching PATH, so an installed program of the same name
// is not run by mistake.
const std::string kDuveroror = std::string(LYR_TOOL_BIN) + "/Duveroror";
// Block numbers in these tests are multiplied by this to get byte offsets in an image.
constexpr uint64_t kBlock = 2048;
constexpr uint64_t kMB = 1024 * 1024;

// Bytes that differ from block to block, the same on every run.
std::string patternBytes(size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on each
        // platform.
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; with an
        // odd factor and an odd addend the lowest bit just alternates.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Overwrites bytes in place. Opening for input and output together keeps the rest of the file,
// where output alone would truncate it; the file must therefore exist already.
void patchFile(const fs::path& file, uint64_t offset, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// XOR with a non-zero constant gives a different byte whatever stood there, so the change is
// certain to be visible. at() throws when the offset lies beyond the end of the file.
void flipByte(const fs::path& file, uint64_t offset) {
    std::string content = readFile(file);
    patchFile(file, offset, std::string(1, static_cast<char>(content.at(offset) ^ 0x5a)));
}

// The offset of the one place where `text` occurs in `file`.
uint64_t offsetOf(const fs::path& file, const std::string& text) {
    std::string content = readFile(file);
    size_t at = content.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    // A second occurrence would leave it open which copy a test patches. When the text is absent,
    // at is npos and at + 1 wraps to 0, so this check passes and just the one above fails.
    EXPECT_EQ(content.find(text, at + 1), std::string::npos) << text << " occurs twice";
    return at;
}

uint64_t blocksOf(const fs::path& file) { return fs::file_size(file) / kBlock; }

// Picks the lines that begin with a digit, such as "2 MB compared", which keeps them apart from
// the "error:" and "Duveroror:" lines in the same output.
Lines progressLines(const std::string& out) {
    Lines progress;
    for (const std::string& line : linesStartingWith(out, "")) {
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') progress.push_back(line);
    }
    return progress;
}

// Gives each test its own temporary directory: trees are written there, turned into images by
// genisoimage and handed to the tool through verify(). gtest builds a new fixture object for each
// test, so names such as disc.iso can be reused without clashing.
class DuverororTest : public ::testing::Test {
protected:
    fs::path path(const std::string& name) const { return temp_.path() / name; }

    // A small tree; sub/notes.txt holds a text found nowhere else in an image.
    fs::path smallTree(const std::string& name = "tree") {
        fs::path tree = path(name);
        writeFile(tree / "readme.txt", "read me\n");
        writeFile(tree / "sub" / "notes.txt", "unique notes text of the small tree\n");
        writeFile(tree / "sub" / "deeper" / "data.bin", patternBytes(5000, 7));
        return tree;
    }

    // genisoimage -quiet -f OPTIONS -o NAME TREE, into the temporary directory.
    fs::path makeIso(const fs::path& tree, const Lines& options, const std::string& name) {
        // With -f genisoimage follows symbolic links, so a link is stored as a file with its
        // target's contents.
        Lines argv{"genisoimage", "-quiet", "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        fs::path image = path(name);
        argv.insert(argv.end(), {"-o", image.string(), tree.string()});
        ToolRun run = runTool(argv);
        // An ASSERT macro needs a function returning void, so a failed genisoimage is recorded
        // here and the path returned all the same.
        EXPECT_EQ(run.status, 0) << run.err;
        return image;
    }

    // Adds a session made from `tree` to the disc image `disc`, written at
    // block `start` as on a real disc: genisoimage -C LAST,START -M DISC.
    void appendSession(const fs::path& disc, uint64_t last, uint64_t start, const fs::path& tree) {
        std::string offsets = std::to_string(last) + "," + std::to_string(start);
        fs::path session = makeIso(tree, {"-R", "-J", "-C", offsets, "-M", disc.string()}, "session.iso");
        // Fills the disc with zeros up to block start, so that the append below lands exactly
        // there. start must not be below the present size, or the end of the earlier session would
        // be cut off.
        fs::resize_file(disc, start * kBlock);
        std::ofstream(disc, std::ios::binary | std::ios::app) << readFile(session);
    }

    ToolRun verify(Lines args) {
        args.insert(args.begin(), kDuveroror);
        return runTool(args);
    }

    // Differences are printed on standard output, so that is what is searched; comparing the
    // result with an empty list checks that there were none.
    static Lines errors(const ToolRun& run) { return linesStartingWith(run.out, "error:"); }

    TempDir temp_;
};

TEST_F(DuverororTest, EqualTreeReportsProgressAndNoErrors) {
    fs::path tree = smallTree();
    writeFile(tree / "Mixed Case and a Name Longer Than ISO Allows.txt", "long name\n");
    writeFile(tree / "big" / "three.bin", patternBytes(3 * kMB, 1));
    // A file without data, where just the name and the size can match.
    writeFile(tree / "sub" / "empty", "");
    // The length of a directory record is kept in one byte, so a record has at most 255 bytes; 200
    // characters of name do not fit beside the other Rock Ridge fields.
    writeFile(tree / std::string(200, 'N'), "a name that needs a continuation area\n");
    // Directory records do not cross a block boundary, so a reader of this directory has to step
    // over the padding at the end of a block.
    for (int i = 0; i < 150; ++i) {  // a directory of several blocks
        writeFile(tree / "many" / ("file number " + std::to_string(i)), std::to_string(i));
    }
    fs::create_symlink("readme.txt", tree / "link-to-readme");
    // There is nothing to compare for this link: the run names it as skipped, counts no error and
    // still exits with 0.
    fs::create_symlink("nowhere", tree / "dangling");
    fs::path image = makeIso(tree, {"-R", "-J"}, "disc.iso");

    ToolRun run = verify({tree.string(), image.string()});

    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(errors(run), Lines{});
    // three.bin supplies exactly 3 MB and the other files together add far less than one more, so
    // three progress lines come before the summary.
    EXPECT_EQ(progressLines(run.out),
              (Lines{"1 MB compared", "2 MB compared", "3 MB compared", "3 MB compared, 0 errors"}));
    EXPECT_EQ(linesStartingWith(run.out, "Duveroror:"),
              (Lines{"Duveroror: comparing directory " + tree.string() + " with the last session of " +
                         image.string() + " (block 0, Rock Ridge names)",
                     "Duveroror: skipping dangling: symbolic link to nothing"}));
}

// Each kind of name on the disc finds the files, and a changed byte in a
// file's data on the disc is reported once, for that file.
TEST_F(DuverororTest, FindsFilesByEveryKindOfName) {
    struct Case {
        Lines options;
        std::string names;
    };
    // With both extensions on the disc the Rock Ridge names are used rather than the Joliet ones;
    // with neither, the plain ISO 9660 names still have to lead to the files.
    const Case cases[] = {
        {{"-R", "-J"}, "Rock Ridge names"},
        {{"-R"}, "Rock Ridge names"},
        {{"-J"}, "Joliet names"},
        {{}, "ISO 9660 names"},
    };
    fs::path tree = smallTree();
    for (const Case& c : cases) {
        // Two cases share the text "Rock Ridge names"; the number of options tells them apart in a
        // failure message.
        SCOPED_TRACE(c.names + " from options of size " + std::to_string(c.options.size()));
        fs::path image = makeIso(tree, c.options, "disc.iso");
        // The unchanged image is compared first, so the error expected further down can come from
        // the flipped byte alone.
        ToolRun equal = verify({tree.string(), image.string()});
        EXPECT_EQ(equal.status, 0) << equal.out;
        EXPECT_EQ(errors(equal), Lines{});
        EXPECT_NE(equal.out.find(c.names + ")"), std::string::npos) << equal.out;

        // The text found is the start of notes.txt, so adding 7 changes byte 7 of that file:
        // "unique " has seven characters, and the n of "notes" is hit.
        flipByte(image, offsetOf(image, "unique notes text") + 7);
        ToolRun changed = verify({tree.string(), image.string()});
        EXPECT_EQ(changed.status, 1);
        EXPECT_EQ(errors(changed), Lines{"error: sub/notes.txt: contents differ at offset 7"});
    }
}

// The source is changed while the disc stays as it was made. The comparison runs from the source
// to the disc, so a file that just the disc holds is no error, as the first case shows.
TEST_F(DuverororTest, ReportsEachWayTheSourceDiffersFromTheDisc) {
    struct Case {
        std::string change;
        std::function<void(const fs::path&)> apply;
        Lines expected;
    };
    // The expected sizes follow from the texts: "read me\n" has 8 bytes and "read me!\n" 9, while
    // notes.txt has 36 on the disc and "short\n" 6.
    const Case cases[] = {
        {"file removed from the source (the disc may hold more)",
         [](const fs::path& t) { fs::remove(t / "readme.txt"); }, {}},
        {"file added", [](const fs::path& t) { writeFile(t / "new.txt", "x"); },
         {"error: new.txt: missing on disc"}},
        {"directory added", [](const fs::path& t) { writeFile(t / "newdir" / "x.txt", "x"); },
         {"error: newdir: missing on disc"}},
        {"name differs in case",
         [](const fs::path& t) { fs::rename(t / "readme.txt", t / "README.txt"); },
         {"error: README.txt: missing on disc"}},
        {"file grown", [](const fs::path& t) { writeFile(t / "readme.txt", "read me!\n"); },
         {"error: readme.txt: size differs (source 9 bytes, disc 8 bytes)"}},
        {"same size, other contents",
         [](const fs::path& t) { patchFile(t / "sub" / "deeper" / "data.bin", 4321, "??"); },
         {"error: sub/deeper/data.bin: contents differ at offset 4321"}},
        {"file became a directory",
         [](const fs::path& t) {
             // The file has to go first, since a directory cannot be created under a name that a
             // file still holds.
             fs::remove(t / "readme.txt");
             fs::create_directory(t / "readme.txt");
         },
         {"error: readme.txt: is not a directory on disc"}},
        {"directory became a file",
         [](const fs::path& t) {
             // deeper holds data.bin, so a plain remove would fail on it.
             fs::remove_all(t / "sub" / "deeper");
             writeFile(t / "sub" / "deeper", "x");
         },
         {"error: sub/deeper: is a directory on disc"}},
        {"two differences",
         [](const fs::path& t) {
             // Two changes show that the comparison goes on after a first error, and the expected
             // order fixes a-new.txt before sub/notes.txt.
             writeFile(t / "a-new.txt", "x");
             writeFile(t / "sub" / "notes.txt", "short\n");
         },
         {"error: a-new.txt: missing on disc",
          "error: sub/notes.txt: size differs (source 6 bytes, disc 36 bytes)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // The index of the case, taken as a pointer difference, gives each case a tree of its own,
        // so that files added for one do not turn up in the next.
        fs::path tree = smallTree("tree-" + std::to_string(&c - cases));
        fs::path image = makeIso(tree, {"-R", "-J"}, "disc.iso");
        // This must follow makeIso, or the change would be on the disc as well and nothing would
        // differ.
        c.apply(tree);
        ToolRun run = verify({tree.string(), image.string()});
        EXPECT_EQ(errors(run), c.expected) << run.out;
        EXPECT_EQ(run.status, c.expected.empty() ? 0 : 1);
    }
}

TEST_F(DuverororTest, DiscEndingInsideAFileIsAReadError) {
    fs::path tree = path("tree");
    writeFile(tree / "only.txt", "the only file on this disc\n");
    fs::path image = makeIso(tree, {"-R"}, "disc.iso");
    // Leaves just ten bytes of the file's data, since the text found is the start of only.txt. The
    // directories must survive the cut, or the error could not name the file and the offset.
    fs::resize_file(image, offsetOf(image, "the only file") + 10);

    ToolRun run = verify({tree.string(), image.string()});

    EXPECT_EQ(errors(run), Lines{"error: only.txt: read error on disc at offset 10: the disc ends there"});
}

// Three sessions as a real disc holds them: each new session at the block
// wodim -msinfo would name, its directories pointing at absolute blocks.
TEST_F(DuverororTest, ComparesWithTheLastSessionOfAMultiSessionDisc) {
    fs::path one = path("one");
    writeFile(one / "a.txt", "first session\n");
    writeFile(one / "old" / "from-one.txt", "written in session one\n");
    fs::path two = path("two");
    writeFile(two / "a.txt", "second session, longer\n");
    fs::path three = path("three");
    writeFile(three / "a.txt", "third session, other text\n");
    // 70000 bytes fill 35 blocks, so a file of more than one block is read from the last session.
    writeFile(three / "Deep" / "Name With Case.bin", patternBytes(70000, 3));

    fs::path disc = makeIso(one, {"-R", "-J"}, "disc.iso");
    // The gap before a new session is 11400 blocks after the first one and 6900 after the second.
    uint64_t second = blocksOf(disc) + 11400;
    // LAST is 0 here because the first session starts at block 0; the next call passes second in
    // its place.
    appendSession(disc, 0, second, two);
    uint64_t third = blocksOf(disc) + 6900;
    appendSession(disc, second, third, three);

    ToolRun last = verify({three.string(), disc.string()});
    EXPECT_EQ(errors(last), Lines{});
    EXPECT_NE(last.out.find("(block " + std::to_string(third) + ", Rock Ridge names)"),
              std::string::npos)
        << last.out;

    // Files of session one are still on the disc; a.txt is the third one's.
    ToolRun first = verify({one.string(), disc.string()});
    // The last session was merged with the earlier ones and still lists old/from-one.txt. Its
    // a.txt is the third one's, with 26 bytes against the 14 of "first session\n".
    EXPECT_EQ(errors(first), Lines{"error: a.txt: size differs (source 14 bytes, disc 26 bytes)"});
}

// Data after the last session that looks like an older session (left by an
// earlier, longer recording) is not taken for the last session.
TEST_F(DuverororTest, IgnoresAnOlderSessionAfterTheLastOne) {
    fs::path one = smallTree("one");
    fs::path stale = path("stale");
    writeFile(stale / "readme.txt", "stale text\n");
    fs::path disc = makeIso(one, {"-R", "-J"}, "disc.iso");
    uint64_t next = blocksOf(disc) + 11400;
    appendSession(disc, 0, next, stale);
    // The appended session was made after the first, so its own date would not be the older one.
    // The early year marks it as a leftover.
    patchFile(disc, (next + 16) * kBlock + 813, "1999");  // creation year of its PVD

    ToolRun run = verify({one.string(), disc.string()});

    // Taking the stale session would show up here: its readme.txt has 11 bytes and the source's
    // has 8.
    EXPECT_EQ(errors(run), Lines{});
    EXPECT_NE(run.out.find("(block 0, Rock Ridge names)"), std::string::npos) << run.out;
}

TEST_F(DuverororTest, ComparesAnImageWithTheDeviceOverTheImageLength) {
    fs::path tree = smallTree();
    writeFile(tree / "big.bin", patternBytes(3 * kMB, 5));
    fs::path image = makeIso(tree, {"-R"}, "source.iso");
    // A plain file plays the device, so a case can lengthen, shorten or change it.
    const std::string dev = path("device.img").string();
    const std::string size = std::to_string(fs::file_size(image));
    struct Case {
        std::string change;
        std::function<void(const fs::path&)> apply;
        Lines expected;
    };
    // Differences less than a block apart are reported as one range: bytes 40000 and 42000 give
    // 42000 - 40000 + 1 = 2001 bytes, while 40000 and 50000 stay two ranges of one byte. Extra
    // data on a longer device is not looked at.
    const Case cases[] = {
        {"identical", [](const fs::path&) {}, {}},
        {"device longer", [](const fs::path& d) { fs::resize_file(d, fs::file_size(d) + 307200); }, {}},
        {"one byte", [](const fs::path& d) { flipByte(d, 40000); },
         {"error: " + dev + ": contents differ at offset 40000 (1 bytes)"}},
        {"two bytes less than a block apart",
         [](const fs::path& d) {
             flipByte(d, 40000);
             flipByte(d, 42000);
         },
         {"error: " + dev + ": contents differ at offset 40000 (2001 bytes)"}},
        {"two bytes further apart",
         [](const fs::path& d) {
             flipByte(d, 40000);
             flipByte(d, 50000);
         },
         {"error: " + dev + ": contents differ at offset 40000 (1 bytes)",
          "error: " + dev + ": contents differ at offset 50000 (1 bytes)"}},
        {"device shorter", [](const fs::path& d) { fs::resize_file(d, 100000); },
         {"error: " + dev + ": ends at offset 100000, before the end of the source (" + size +
          " bytes)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // Restores the device from the image, so that the change of the case before does not
        // remain.
        fs::copy_file(image, dev, fs::copy_options::overwrite_existing);
        c.apply(dev);
        ToolRun run = verify({image.string(), dev});
        EXPECT_EQ(errors(run), c.expected) << run.out;
        EXPECT_EQ(run.status, c.expected.empty() ? 0 : 1);
    }
    // The last case left the device shortened, so it is copied anew before the progress of an
    // equal run is checked.
    fs::copy_file(image, dev, fs::copy_options::overwrite_existing);
    ToolRun run = verify({image.string(), dev});
    EXPECT_EQ(progressLines(run.out),
              (Lines{"1 MB compared", "2 MB compared", "3 MB compared", "3 MB compared, 0 errors"}));
}

// A copy is compared over the ISO size that the master's primary volume
// descriptor gives, not over the length of the master.
TEST_F(DuverororTest, ComparesACopyOverTheMastersIsoSize) {
    fs::path iso = makeIso(smallTree(), {"-R"}, "iso");
    fs::path master = path("master.img");
    fs::copy_file(iso, master);
    // Adds 32 blocks behind the file system, which the size in the volume descriptor does not
    // count.
    std::ofstream(master, std::ios::binary | std::ios::app) << patternBytes(65536, 9);
    fs::path copy = path("copy.img");
    fs::copy_file(iso, copy);

    EXPECT_EQ(errors(verify({"--copy", master.string(), copy.string()})), Lines{});
    // Without --copy the whole master counts, so the same copy now ends 65536 bytes too early.
    EXPECT_EQ(errors(verify({master.string(), copy.string()})),
              Lines{"error: " + copy.string() + ": ends at offset " + std::to_string(fs::file_size(iso)) +
                    ", before the end of the source (" + std::to_string(fs::file_size(master)) +
                    " bytes)"});

    // The byte offset is 20 * 2048 + 5 = 40965, the number expected in the message.
    flipByte(copy, 20 * kBlock + 5);
    EXPECT_EQ(errors(verify({"--copy", master.string(), copy.string()})),
              Lines{"error: " + copy.string() + ": contents differ at offset 40965 (1 bytes)"});

    fs::path noIso = path("no-iso.img");
    // Forty blocks reach well past block 16, so the failure is the missing descriptor and not a
    // file that is too short.
    writeFile(noIso, patternBytes(40 * kBlock, 2));
    EXPECT_EQ(errors(verify({"--copy", noIso.string(), copy.string()})),
              Lines{"error: " + noIso.string() + ": no ISO 9660 primary volume descriptor at block 16"});
}

TEST_F(DuverororTest, RefusesBadArgumentsAndUnreadableInput) {
    // Wrong usage gives status 2 and writes to standard error alone, which tells it from the
    // status 1 of a difference or an unreadable input.
    for (const Lines& args : {Lines{}, Lines{"a"}, Lines{"a", "b", "c"}, Lines{"--copy", "a"}}) {
        ToolRun run = verify(args);
        EXPECT_EQ(run.status, 2) << args.size();
        // rfind from position 0 can match at the start and nowhere else, so this checks a prefix
        // and allows more text after it.
        EXPECT_EQ(run.err.rfind("usage: Duveroror [--copy] SOURCE DEVICE\n", 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }
    fs::path tree = smallTree();
    fs::path missing = path("missing");
    fs::path noIso = path("no-iso.img");
    writeFile(noIso, std::string(40 * kBlock, '\0'));
    struct Case {
        Lines args;
        std::string expected;
    };
    // In the second case the missing source is the single error reported, although the device
    // holds no file system either.
    const Case cases[] = {
        {{tree.string(), missing.string()},
         "error: " + missing.string() + ": cannot open: No such file or directory"},
        {{missing.string(), noIso.string()},
         "error: " + missing.string() + ": cannot open: No such file or directory"},
        {{tree.string(), noIso.string()},
         "error: " + noIso.string() +
             ": no ISO 9660 file system (no primary volume descriptor at block 16)"},
    };
    for (const Case& c : cases) {
        ToolRun run = verify(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(errors(run), Lines{c.expected});
    }
}

}  // namespace

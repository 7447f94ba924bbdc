// The wodim flavour: kept in the bus state, and answering as Debian's wodim
// 1.1.11 and cdrdao 1.2.4 do, checked against the installed programs where
// they run without a drive and against the captured transcripts.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>

#include "sim_harness.h"

namespace lyrsim_test {
namespace {

// Compared as a whole line in the -version case below, so its text must equal the simulator's line
// to the character.
const char* const kSimulatedLine =
    "Simulated drives of Lyrserver (lyrsim): nothing is written to a real disc.";

// The brackets make empty lines and trailing blanks visible in a failure message.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "[" + line + "]\n";
    return text;
}

// True when every line of `part` occurs in `whole`, in the same order.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    // The position carries over from one line of `part` to the next and never moves back, which is
    // what enforces the order: part {a, b} against whole {b, a} finds a at 1, then has nothing
    // left for b and fails.
    size_t at = 0;
    for (const std::string& line : part) {
        while (at < whole.size() && whole[at] != line) ++at;
        if (at == whole.size()) return false;
        // Steps past the match, so a line that occurs twice in `part` needs two occurrences in
        // `whole`.
        ++at;
    }
    return true;
}

// The form of a line without its values: every quoted field becomes as many
// x as it has characters, every number with the blanks before it one #. Two
// lines printed by the same format have the same shape.
std::string shape(const std::string& line) {
    // Quoted text is masked before numbers are, so digits inside quotes count as characters and
    // the width of a field such as 'CD-RW WRITER    ' (16 x) still has to agree. Outside quotes
    // "Track 01:    0 of" becomes "Track#:# of", whatever the padding of the numbers.
    std::string masked = line;
    // Flips at every apostrophe, so an unpaired one masks the rest of its line.
    bool quoted = false;
    for (char& c : masked) {
        if (c == '\'')
            quoted = !quoted;
        else if (quoted)
            c = 'x';
    }
    // Matches decimal digits only: 0x08 becomes #x#, but 0x3A becomes #x#A, so letters of a
    // hexadecimal value must agree between the two lines. Being static, the expression is compiled
    // once.
    static const std::regex number(" *[0-9]+");
    return std::regex_replace(masked, number, "#");
}

// The program output of a transcript: without its provenance lines (up to
// three "# " lines at the top), and with the program named as when it is
// called by its name.
std::vector<std::string> transcriptLines(const std::string& name) {
    // A file that cannot be opened gives an empty list; the shape test then stops at its check
    // that the prefix is in the transcript.
    std::ifstream in(std::string(LYR_SOURCE_DIR) + "/tests/fixtures/tool-output/" + name);
    std::vector<std::string> lines;
    int header = 0;
    for (std::string line; std::getline(in, line);) {
        // The first line kept ends the header, even an empty one. A later line starting with "# "
        // therefore counts as program output.
        if (lines.empty() && header < 3 && line.rfind("# ", 0) == 0)
            ++header;
        else
            lines.push_back(line);
    }
    // The nine characters removed are "/usr/bin/", which leaves "wodim: " as the simulator prints
    // it.
    for (std::string& line : lines)
        if (line.rfind("/usr/bin/wodim: ", 0) == 0) line.erase(0, 9);
    return lines;
}

// The result points into `lines`, so the caller must keep that vector alive and unchanged while
// using it; a temporary will not do. An empty prefix matches the first line.
const std::string* firstStartingWith(const std::vector<std::string>& lines,
                                     const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return &line;
    return nullptr;
}

// Lets a test skip itself when a real program is not installed, without starting it.
bool onPath(const std::string& program) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    size_t start = 0;
    // Each round handles the entry from `start` to the next colon. After the last entry `end` is
    // the length, so `start` becomes one more than it and the loop stops: "a:b" gives starts 0 and
    // 2, then 4 > 3.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Adds nothing to the fixture but its own suite name. Each test gets a new state directory, which
// is why the first one can expect "classic" without setting it.
class FlavourTest : public SimTest {};

// Every command here is a separate process, so the flavour can reach the next one only through the
// stored state. The spelling tells the flavours apart: Identifikation is classic, Identification
// is wodim.
TEST_F(FlavourTest, FlavourIsKeptInTheBusStateUntilReset) {
    EXPECT_EQ(lyrsim({"flavour"}), "classic\n");
    EXPECT_TRUE(
        run({"cdrecord-dummy", "dev=0,0,0", "-inq"}).has("Identifikation : 'CD-RW WRITER    '"));

    lyrsim({"flavour", "wodim"});
    EXPECT_EQ(lyrsim({"flavour"}), "wodim\n");
    EXPECT_NE(lyrsim({"show"}).find("pace: fast, flavour: wodim\n"), std::string::npos);
    EXPECT_NE(read(stateDir_ + "/bus").find("flavour=wodim\n"), std::string::npos);
    Result inquiry = run({"cdrecord-dummy", "dev=0,0,0", "-inq"});
    EXPECT_EQ(inquiry.status, 0);
    EXPECT_TRUE(inquiry.has("Identification : 'CD-RW WRITER    '")) << inquiry.output;
    // The -1 means that no line contains the text; the check above alone would also pass if both
    // spellings were printed.
    EXPECT_EQ(inquiry.find("Identifikation"), -1) << inquiry.output;

    lyrsim({"flavour", "classic"});
    EXPECT_TRUE(
        run({"cdrecord-dummy", "dev=0,0,0", "-inq"}).has("Identifikation : 'CD-RW WRITER    '"));
    // Set once more so that the reset has something to undo; directly after "classic" the last
    // check would prove nothing.
    lyrsim({"flavour", "wodim"});
    lyrsim({"reset"});
    EXPECT_EQ(lyrsim({"flavour"}), "classic\n");
}

TEST_F(FlavourTest, WodimAnswersAsTheInstalledProgramsWhereTheyNeedNoDrive) {
    if (!onPath("wodim") || !onPath("cdrdao")) GTEST_SKIP() << "wodim or cdrdao is not installed";
    lyrsim({"flavour", "wodim"});
    // With `exact` the outputs must be equal line by line. With `subsequence` the simulator may
    // leave out lines of the real program, but may not add, change or reorder them.
    enum Match { exact, subsequence };
    struct Case {
        const char* real;
        const char* simulated;
        std::vector<std::string> args;
        Match match;
        std::vector<std::string> added;  // lines the simulator prints after the real ones
    } cases[] = {
        {"wodim", "cdrecord-dummy", {"-version"}, exact, {kSimulatedLine}},
        {"wodim", "cdrecord-dummy", {"-help"}, subsequence, {}},
        {"wodim", "cdrecord-dummy", {"blank=help"}, subsequence, {}},
        {"wodim", "cdrecord-dummy", {"blank=bogus"}, subsequence, {}},
        {"wodim", "cdrecord-dummy", {"-bogus"}, exact, {}},
        {"wodim", "cdrecord-dummy", {}, exact, {}},
        {"wodim", "cdrecord-dummy", {"dev=0,5,0", "-inq"}, exact, {}},
        {"wodim", "cdrecord-dummy", {"dev=0,5,0", "-msinfo"}, exact, {}},
        {"cdrdao", "cdrdao-dummy", {}, subsequence, {}},
        {"cdrdao", "cdrdao-dummy", {"copy", "--device", "0,5,0"}, exact, {}},
    };
    // wodim waits 5 seconds after its warning of a dev= address: the real
    // programs run side by side.
    std::vector<std::future<Result>> answers;
    // All real programs are started before the first answer is awaited; calling get() in this loop
    // would add their waiting times together.
    for (const Case& c : cases) {
        std::vector<std::string> real = {c.real};
        real.insert(real.end(), c.args.begin(), c.args.end());
        // `real` is captured by value because the vector of this round is gone before the thread
        // is done with it. Calls of run() may overlap since it works on local variables. If an
        // assertion ends the test early, the destructors of the futures still wait for the
        // programs.
        answers.push_back(std::async(std::launch::async, [this, real] { return run(real); }));
    }
    // The index joins a case to its answer, so both lists must keep the same order.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::vector<std::string> simulated = {c.simulated};
        simulated.insert(simulated.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(simulated));
        // Blocks until the real program has ended; a future can be asked only once.
        Result want = answers[i].get();
        Result got = run(simulated);
        // The exit status must agree in both modes, even where the simulator prints fewer lines.
        EXPECT_EQ(got.status, want.status);
        std::vector<std::string> expected = want.lines();
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        if (c.match == exact) {
            EXPECT_EQ(got.lines(), expected) << "simulated:\n" << joined(got.lines());
        } else {
            // An empty output would count as a subsequence of anything, and front() needs at least
            // one line.
            ASSERT_FALSE(got.lines().empty());
            // A subsequence may begin anywhere in the real output, so the first line is pinned
            // separately.
            EXPECT_EQ(got.lines().front(), expected.front());
            EXPECT_TRUE(isSubsequence(got.lines(), expected)) << "simulated:\n"
                                                              << joined(got.lines()) << "real:\n"
                                                              << joined(expected);
        }
    }
}

TEST_F(FlavourTest, WodimLinesHaveTheShapesOfTheTranscripts) {
    std::string data = path("data.bin");
    // The CD-RW case looks for the progress lines "0 of" and "1 of", so the data must be larger
    // than one megabyte.
    write(data, pattern(3500000, 'w'));
    lyrsim({"flavour", "wodim"});
    struct Case {
        const char* name;
        // Words of `lyrsim` calls, run in this order before the program, to insert discs or
        // arrange a fault.
        std::vector<std::vector<std::string>> setup;
        std::vector<std::string> argv;
        const char* transcript;
        // The first line starting with each prefix, in the transcript and in the
        // simulator's output, must have the same shape; "" is the first line.
        std::vector<std::string> prefixes;
    } cases[] = {
        {"multi-session write of a CD-RW",
         {{"insert", "scd0", "CD-RW"}},
         {"cdrecord-dummy", "dev=/dev/scd0", "gracetime=2", "speed=10", "-v", "-multi", "-data",
          data},
         "wodim-write-tao-multi-cdrw-ok-01.txt",
         {"devname:",
          "scsibus:",
          "Linux sg driver version:",
          "Wodim version:",
          "SCSI buffer size:",
          "Device type",
          "Version",
          "Response Format",
          "Capabilities",
          "Vendor_info",
          "Identification",
          "Revision",
          "Using generic",
          "Driver flags",
          "Supported modes",
          "Drive buf size",
          "FIFO size",
          "Track 01: data",
          "Total size:",
          "Lout start:",
          "Current Secsize:",
          "ATIP info from disk:",
          "  Indicated writing power:",
          "  Reference speed:",
          "  Is not unrestricted",
          "  Is erasable",
          "  ATIP start of lead in:",
          "  ATIP start of lead out:",
          "Disk type:",
          "Manuf. index:",
          "Blocks total:",
          "Starting to write",
          "Last chance to quit",
          "   1 seconds.",
          "   0 seconds.",
          "Waiting for reader",
          "Performing OPC",
          "Starting new track",
          "Track 01:    0 of",
          "Track 01:    1 of",
          "Track 01: Total bytes",
          "Writing  time:",
          "Average write speed",
          "Min drive buffer fill",
          "Fixating...",
          "Fixating time:",
          "wodim: fifo had",
          "wodim: fifo was"}},
        {"write without a medium",
         {},
         {"cdrecord-dummy", "dev=/dev/scd1", "-v", "-data", data},
         "wodim-write-nodisk-sense-01.txt",
         {"scsibus:", "Identification", "Driver flags", "Errno:", "CDB:", "status:", "Sense Key:",
          "Sense Code:", "Sense flags:", "cmd finished", "wodim: No disk / Wrong disk!"}},
        {"failed disc-at-once write of a DVD+R",
         {{"insert", "scd1", "DVD+R"},
          {"fault", "sense", "key=4", "code=0x08", "qual=0x03",
           "text=logical unit communication crc error (ultra-dma/32)"}},
         {"cdrecord-dummy", "dev=/dev/scd1", "gracetime=2", "speed=18", "-sao", "-v", "-data",
          data},
         "wodim-write-sao-dvdplusr-crc-error-fail-01.txt",
         {"Current Secsize:", "HINT: use dvd+rw-mediainfo", "Blocks total:", "Starting to write",
          "Last chance to quit", "Waiting for reader", "Performing OPC", "Starting new track",
          "Errno: 5 (Input/output error), write_g1", "CDB:  2A", "status:", "Sense Key: 0x4",
          "Sense Code: 0x08", "Sense flags:", "wodim: A write error occured.",
          "wodim: Please properly read", "write track data:"}},
        {"full blank of a CD-RW",
         {{"insert", "scd0", "CD-RW"}},
         {"cdrecord-dummy", "-vv", "dev=/dev/scd0", "blank=all", "speed=4", "gracetime=0"},
         "wodim-blank-all-cdrw-ok-01.txt",
         {"devname:", "Wodim version:", "Identification", "Current Secsize:", "Manuf. index:",
          "Starting to write", "Performing OPC", "Blanking entire disk", "Blanking time:"}},
        {"scan of the bus",
         {},
         {"cdrecord-dummy", "-scanbus"},
         "wodim-scanbus-01.txt",
         {"", "scsibus1:", "\t1,0,0", "\t1,1,0"}},
        {"version",
         {},
         {"cdrecord-dummy", "-version"},
         "wodim-version-01.txt",
         {"", "Wodim ", "Copyright", "Based on works"}},
        {"ATIP without dev=",
         {},
         {"cdrecord-dummy", "-atip"},
         "wodim-atip-nodisk-autodetect-01.txt",
         {"", "Device type", "Identification", "Using generic"}},
        {"copy of a data disc",
         {{"insert", "scd2", "CD-ROM", "from=" + data}},
         {"cdrdao-dummy", "copy", "-n", "--on-the-fly", "--speed", "4", "-v", "2",
          "--source-device", "1,0,0", "--device", "0,0,0"},
         "cdrdao-write-data-ok-lkml-01.txt",
         {"Cdrdao version", "Using driver:", "Process can be aborted", "Wrote 1 of",
          "Flushing cache", "Writing finished successfully."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reset also returns the flavour to classic, so the flavour has to be set after it in
        // every round; the call before the loop is not enough.
        lyrsim({"reset"});
        lyrsim({"flavour", "wodim"});
        for (const auto& words : c.setup) lyrsim(words);
        Result r = run(c.argv);
        // Kept in a variable because `got` below points into it.
        std::vector<std::string> simulated = r.lines();
        std::vector<std::string> real = transcriptLines(c.transcript);
        // Each prefix is looked up from the top, so neither the order of the lines nor later lines
        // with the same prefix are checked.
        for (const std::string& prefix : c.prefixes) {
            SCOPED_TRACE("prefix [" + prefix + "]");
            const std::string* want = firstStartingWith(real, prefix);
            const std::string* got = firstStartingWith(simulated, prefix);
            // A missing line here means that the table and the transcript disagree, while a
            // missing `got` concerns the simulator. Both are ASSERT because the pointers are
            // dereferenced next, and a failure also ends the remaining cases.
            ASSERT_NE(want, nullptr) << "not in " << c.transcript;
            ASSERT_NE(got, nullptr) << r.output;
            // Only shapes are compared, since times, speeds and sizes differ from the recorded
            // run.
            EXPECT_EQ(shape(*got), shape(*want))
                << "simulated [" << *got << "]\nreal      [" << *want << "]";
        }
    }
}

TEST_F(FlavourTest, WodimWarnsOfAnAddressBeforeEveryOtherLine) {
    // As wodim 1.1.11 does for dev=b,t,l: the -msinfo answer is then not the
    // first line any more; a device file as dev= keeps it first.
    const std::vector<std::string> warning = {
        "WARNING: the deprecated pseudo SCSI syntax found as device specification.",
        "Support for that may cease in the future versions of wodim. For now,",
        "the device will be mapped to a block device file where possible.",
        "Run \"wodim --devices\" for details."};
    lyrsim({"flavour", "wodim"});
    std::vector<std::string> expected = warning;
    // The answer itself comes fifth, directly after the four warning lines.
    expected.push_back("0,0");
    EXPECT_EQ(run({"cdrecord-dummy", "dev=0,0,0", "-msinfo"}).lines(), expected);
    // Comparing the whole list proves that no warning is printed at all for a device file.
    EXPECT_EQ(run({"cdrecord-dummy", "dev=/dev/scd0", "-msinfo"}).lines(),
              std::vector<std::string>{"0,0"});
    std::vector<std::string> inquiry = run({"cdrecord-dummy", "dev=0,1,0", "-inq"}).lines();
    // Keeps the four warning lines and the first line of the answer. The minimum stops resize()
    // from padding a shorter output with empty lines, which would blur the failure message.
    inquiry.resize(std::min<size_t>(inquiry.size(), 5));
    expected = warning;
    expected.push_back("Device type    : Removable CD-ROM");
    EXPECT_EQ(inquiry, expected);
}

}  // namespace
}  // namespace lyrsim_test

// Every captured run of cdrecord, wodim and cdrdao, and the simulator's runs
// in both of its flavours, read through the interpreters as the jobs read
// them: one row per run, with the facts a job takes from it. The detection of
// the drives is checked against the simulator in both flavours too.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/writer_media.h"
#include "foundation/exception.h"
#include "foundation/process.h"
#include "recording/cdrdao.h"
#include "recording/cdrecord.h"
#include "support/wav_data.h"
#include "test_support.h"

namespace {

// A stand-in for cdrecord and cdrdao: it prints run RUN of the transcript FILE
// (its last two arguments) without the provenance lines at the top (up to
// three lines beginning with "# ") and without the "--- run N" markers.
const char* const kPlayer =
    "#!/bin/sh\n"
    "while [ $# -gt 2 ]; do shift; done\n"
    "exec awk -v run=\"$2\" '\n"
    "  NR <= 3 && header == NR - 1 && /^# / { header++; next }\n"
    "  /^--- run [0-9]/ { marker++; next }\n"
    "  marker + 1 == run' \"$1\"\n";

// What the jobs read from one cdrecord run. The defaults are those of a
// DiscInfo for a new medium and of a run that said nothing.
struct CdrecordFacts {
    // Designated initialisers must follow the order in which the fields are declared, so moving a
    // field here means reordering it in the tables as well. The fields down to singleSession come
    // from the DiscInfo, the later ones from the Cdrecord object or from the reading loop.
    int32_t totalBlocks = 0;
    int32_t freeBlocks = 0;
    int32_t remainingBlocks = 0;
    int32_t sectorSize = 2048;
    int32_t erasable = 0;
    // -2 stays when no run named a manufacturer; -1 is a different outcome, which the classic
    // flavour gives for DVD media. Comparing them as plain numbers keeps the two apart.
    int32_t manufacturerIndex = -2;
    int32_t speed = 1;
    int32_t singleSession = 0;
    int32_t totalMB = 0;  // getProgress at the end
    int32_t doneMB = 0;
    int32_t progressLines = 0;
    int32_t lowestFifo = 100;
    std::string thrown = "-";        // the exception that ended the reading
    std::string errorMessage = "-";  // errorMessage() at the end
    std::string probe = "-";         // what the medium probe concludes
    // Zero could not serve as the empty value, since 0x00 is the opcode of TEST UNIT READY and is
    // expected in several rows.
    int32_t firstErrorOpcode = -1;   // of the SCSI commands that failed
    int32_t lastErrorOpcode = -1;

    // Compares all fields, so a field that a table row leaves out is checked too, against its
    // default. A row of {} demands that the run yields nothing at all.
    bool operator==(const CdrecordFacts&) const = default;
};

// Used by gtest to print both sides when EXPECT_EQ fails. It shows done MB before total MB, the
// reverse of the declaration.
std::ostream& operator<<(std::ostream& out, const CdrecordFacts& f) {
    return out << "{blocks " << f.totalBlocks << "/" << f.freeBlocks << "/" << f.remainingBlocks
               << ", secsize " << f.sectorSize << ", erasable " << f.erasable << ", manuf "
               << f.manufacturerIndex << ", speed " << f.speed << ", single " << f.singleSession
               << ", MB " << f.doneMB << "/" << f.totalMB << ", progress lines " << f.progressLines
               << ", lowest fifo " << f.lowestFifo << ", thrown [" << f.thrown << "], message ["
               << f.errorMessage << "], probe [" << f.probe << "], failed opcodes "
               << f.firstErrorOpcode << "/" << f.lastErrorOpcode << "}";
}

// What the copy job reads from one cdrdao run.
struct CdrdaoFacts {
    int32_t firstTrackData = 0;
    int32_t writtenMB = 0;
    int32_t totalMB = 0;
    int32_t bufferPercent = 100;  // of the last line
    int32_t progressLines = 0;

    bool operator==(const CdrdaoFacts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CdrdaoFacts& f) {
    return out << "{first track data " << f.firstTrackData << ", MB " << f.writtenMB << "/"
               << f.totalMB << ", buffer " << f.bufferPercent << ", progress lines "
               << f.progressLines << "}";
}

// Asks the questions in order and stops at the first yes. The tray is looked at only when the
// medium is absent, and a trayClosed() of false is then shown as an open tray. A run whose output
// settles none of this gives "-".
std::string probeOf(const Cdrecord& c) {
    if (c.unitReady()) return "ready";
    if (c.becomingReady()) return "becoming ready";
    if (c.mediumAbsent()) return c.trayClosed() ? "no medium, tray closed" : "no medium, tray open";
    return "-";
}

// Copies the disc's part of the facts. It has to run after the reading, as the interpreter fills
// the DiscInfo it was constructed with while it goes through the lines.
void takeDiscInfo(const DiscInfo& d, CdrecordFacts& f) {
    f.totalBlocks = d.totalBlocks;
    f.freeBlocks = d.freeBlocks;
    f.remainingBlocks = d.remainingBlocks;
    f.sectorSize = d.sectorSize;
    f.erasable = d.erasable;
    f.manufacturerIndex = d.manufacturerIndex;
    f.speed = d.speed;
    f.singleSession = d.singleSession;
}

// Reads a started cdrecord to its end as a job does; the tool is stopped when
// a line ends the reading.
CdrecordFacts readCdrecord(Cdrecord& cdrecord, const DiscInfo& disc) {
    CdrecordFacts f;
    try {
        // The loop ends in one of two ways: nextLine returns false at the end of the output, or it
        // throws an Exception for a line after which a job would not go on, such as "may not fit".
        while (cdrecord.nextLine(10)) {
            if (cdrecord.getLineKind() != Cdrecord::kProgressLine) continue;
            f.progressLines++;
            f.lowestFifo = std::min(f.lowestFifo, cdrecord.getFifoPercent());
        }
    } catch (const Exception& e) {
        f.thrown = e.getMessage().cString();
        cdrecord.terminate();
    }
    // The exit status is not a fact here: the player returns that of awk, not that of the captured
    // tool. A failed run shows in the error message and the opcodes instead.
    cdrecord.getResult();
    // The arguments are filled by reference, done first and total second. Asking after the loop
    // also gets the total of a run that printed no progress line, like the 73 MB of the cue sheet
    // transcript.
    cdrecord.getProgress(f.doneMB, f.totalMB);
    std::optional<String> message = cdrecord.errorMessage();
    if (message) f.errorMessage = message->cString();
    f.probe = probeOf(cdrecord);
    f.firstErrorOpcode = cdrecord.getFirstErrorOpcode();
    f.lastErrorOpcode = cdrecord.getLastErrorOpcode();
    takeDiscInfo(disc, f);
    return f;
}

// Reads a started cdrdao to its end. No exception is caught, so one thrown by nextLine would fail
// the test itself. The megabytes and the buffer level are overwritten by each progress line and
// end as those of the last; a run without such lines keeps 0, 0 and 100.
CdrdaoFacts readCdrdao(Cdrdao& cdrdao, const DiscInfo& disc) {
    CdrdaoFacts f;
    while (cdrdao.nextLine(10)) {
        if (cdrdao.getLineKind() != Cdrdao::kProgressLine) continue;
        f.progressLines++;
        f.writtenMB = cdrdao.getWrittenMB();
        f.totalMB = cdrdao.getTotalMB();
        f.bufferPercent = cdrdao.getBufferPercent();
    }
    cdrdao.getResult();
    f.firstTrackData = disc.firstTrackData;
    return f;
}

// Counts as the player does: markers separate runs, so a file without any has one run and a file
// with two has three, the first being the text before the first marker. The two must agree, or a
// run is skipped or an empty one is read and becomes the facts.
int runsOf(const std::string& file) {
    std::ifstream in(file);
    int runs = 1;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("--- run ", 0) == 0) runs++;
    return runs;
}

// Puts the player in the place of both tools. The interpreters build their usual command line and
// the player discards all but the last two words, so the options themselves are not tested here.
class TranscriptsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(dir.file("player"), kPlayer, true);
        auto config = makeConfig(dir);
        config->item(config->indexOf("cdrecordPath")).value =
            std::make_unique<String>(dir.file("player").c_str());
        config->cdrdaoPath = dir.file("player").c_str();
        config->writerDevices[0] = "0,1,0";
        // Comes last: the tests work on Config::current(), which is this configuration once it is
        // published.
        publishConfig(config);
    }

    TempDir dir;
};

// The runs of a transcript through one connection's DiscInfo, each run a
// tool run of its own; the facts of the tool are those of the last run.
TEST_F(TranscriptsTest, EveryCdrecordTranscriptGivesItsFacts) {
    // The numbers in a row support each other. In cdrecord-write-tao-cdr-ok the write uses 336225
    // - 78466 = 257759 blocks of 2048 bytes, which is 503.4 MB and matches the 503 MB announced;
    // in wodim-write-tao-multi it is 359848 - 262678 = 97170 blocks or 189.8 MB, with one progress
    // line more than the 189 MB. A new transcript of a data write can be checked the same way.
    struct Row {
        const char* file;
        CdrecordFacts facts;
    } rows[] = {
        {"cdrecord-atip-cdrw-debian-01.txt", {.erasable = 1, .manufacturerIndex = 11}},
        {"cdrecord-blank-all-cdrw-ok-lkml-01.txt",
         {.erasable = 1, .manufacturerIndex = 11, .speed = 10, .singleSession = 1}},
        {"cdrecord-blank-high-speed-medium-low-speed-writer-01.txt",
         {.thrown = "Trying to use high speed medium on low speed writer."}},
        {"cdrecord-inq-prodvd-01.txt", {}},
        {"cdrecord-msinfo-doc-example-01.txt", {}},
        {"cdrecord-toc-cdr-ok-and-bogus-lkml-01.txt", {}},
        {"cdrecord-write-sao-cue-sheet-fail-01.txt",
         {.erasable = 1,
          .manufacturerIndex = 11,
          .speed = 4,
          .singleSession = 1,
          .totalMB = 73,
          .errorMessage = "cannot format medium - incompatible medium",
          .firstErrorOpcode = 0x5D,  // SEND CUE SHEET
          .lastErrorOpcode = 0x5D}},
        {"cdrecord-write-tao-cdr-ok-lkml-01.txt",
         {.totalBlocks = 336225,
          .freeBlocks = 336225,
          .remainingBlocks = 78466,
          .manufacturerIndex = 22,
          .speed = 4,
          .singleSession = 1,
          .totalMB = 503,
          .doneMB = 503,
          .progressLines = 6,
          .lowestFifo = 98}},
        {"wodim-VV-blank-all-mode-select-sense-01.txt",
         {.errorMessage = "logical unit communication crc error (ultra-d",
          .firstErrorOpcode = 0x55,  // MODE SELECT
          .lastErrorOpcode = 0x55}},
        {"wodim-atip-device-busy-fail-01.txt", {}},
        {"wodim-atip-nodisk-autodetect-01.txt", {}},
        {"wodim-blank-all-cdrw-ok-01.txt",
         {.erasable = 1, .manufacturerIndex = 3, .speed = 4, .singleSession = 1}},
        {"wodim-help-local-01.txt", {}},
        {"wodim-scanbus-01.txt", {}},
        {"wodim-version-01.txt", {}},
        {"wodim-write-nodisk-sense-01.txt",
         {.errorMessage = "medium not present - tray closed",
          .probe = "no medium, tray closed",
          .firstErrorOpcode = 0x00,  // TEST UNIT READY
          .lastErrorOpcode = 0x00}},
        {"wodim-write-sao-dvdplusr-crc-error-fail-01.txt",
         {.totalBlocks = 2295104,
          .freeBlocks = 2295104,
          .remainingBlocks = 203770,
          .speed = 20,
          .singleSession = 1,
          .totalMB = 4084,
          .progressLines = 1,
          .errorMessage = "logical unit communication crc error (ultra-d",
          // READ BUFFER failed first (during the DMA test), FLUSH CACHE last.
          .firstErrorOpcode = 0x3C,
          .lastErrorOpcode = 0x35}},
        {"wodim-write-tao-multi-cdrw-ok-01.txt",
         {.totalBlocks = 359848,
          .freeBlocks = 359848,
          .remainingBlocks = 262678,
          .erasable = 1,
          .manufacturerIndex = 40,
          .speed = 10,
          .totalMB = 189,
          .doneMB = 189,
          .progressLines = 190}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        std::string file = transcript(row.file);
        // Declared outside the loop over the runs: what an earlier run found about the disc stays
        // for the next, as it does over one connection. Inside the loop each run would start from
        // a new medium.
        DiscInfo disc;
        CdrecordFacts facts;
        for (int run = 1, runs = runsOf(file); run <= runs; run++) {
            Cdrecord cdrecord(*Config::current(), 0, &disc);
            // File and run number have to be the last two arguments, because the player shifts
            // away what stands before them, and they keep their order: FILE is $1 and RUN is $2
            // after the shifting.
            cdrecord.addArg("%s", file.c_str());
            cdrecord.addArg("%d", run);
            cdrecord.start(nullptr, false);
            facts = readCdrecord(cdrecord, disc);
        }
        EXPECT_EQ(facts, row.facts);
    }
}

TEST_F(TranscriptsTest, EveryCdrdaoTranscriptGivesItsFacts) {
    struct Row {
        const char* file;
        CdrdaoFacts facts;
    } rows[] = {
        {"cdrdao-copy-audio-blocksize-error-01.txt", {}},
        {"cdrdao-copy-audio-read-ok-insert-prompt-01.txt", {}},
        {"cdrdao-read-cd-audio-hang-and-scanbus-01.txt", {}},
        {"cdrdao-write-audio-medium-error-lkml-01.txt", {}},
        {"cdrdao-write-data-ok-lkml-01.txt",
         {.writtenMB = 18, .totalMB = 18, .bufferPercent = 100, .progressLines = 18}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        std::string file = transcript(row.file);
        DiscInfo disc;
        CdrdaoFacts facts;
        for (int run = 1, runs = runsOf(file); run <= runs; run++) {
            Cdrdao cdrdao(*Config::current(), &disc);
            cdrdao.addArg("%s", file.c_str());
            cdrdao.addArg("%d", run);
            cdrdao.start(nullptr, false);
            facts = readCdrdao(cdrdao, disc);
        }
        EXPECT_EQ(facts, row.facts);
    }
}

// --- The simulator in both flavours ------------------------------------------

const char* const kFlavours[] = {"classic", "wodim"};

std::string toolPath(const char* name) {
    return std::string(LYR_TOOL_BIN) + "/" + name;
}

// A WAV file whose data chunk holds `bytes` bytes of silence.
void writeWav(const std::string& path, uint32_t bytes) {
    writeFile(path, wavData(bytes));
}

// Gives the simulator a state directory of its own for each test and publishes a configuration
// that runs its programs. The state is shared through LYRSIM_DIR in the environment, which child
// processes inherit: a disc inserted by one lyrsim command is there for the cdrecord-dummy started
// next.
class SimulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string state = dir.file("state");
        std::filesystem::create_directory(state);
        const char* old = getenv("LYRSIM_DIR");
        // Copied at once, because the string behind getenv's pointer may change with the setenv
        // below. nullopt records that the variable was unset, which differs from an empty value.
        savedState = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("LYRSIM_DIR", state.c_str(), 1);
        image = dir.file("data.bin");
        std::string data(3500000, '\0');
        // The value rises by 7 per 2048-byte block and changes about every 293 bytes, so
        // neighbouring blocks differ. 3500000 bytes make 1708.98 blocks, rounded up to 1709, and
        // 3.34 MB, counted as 3.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 / 2048);
        writeFile(image, data);  // 1709 blocks, 3 MB
        useSimulator();
    }
    void TearDown() override {
        if (savedState)
            setenv("LYRSIM_DIR", savedState->c_str(), 1);
        else
            unsetenv("LYRSIM_DIR");
    }

    // The active configuration runs the simulator's cdrecord and cdrdao.
    void useSimulator() {
        auto config = makeConfig(dir);
        config->item(config->indexOf("cdrecordPath")).value =
            std::make_unique<String>(toolPath("cdrecord-dummy").c_str());
        config->cdrdaoPath = toolPath("cdrdao-dummy").c_str();
        // Writer 0 is the drive that lyrsim calls scd0, writer 1 is scd1; the scenarios rely on
        // this when they insert a disc and then name a writer.
        config->writerDevices[0] = "0,0,0";
        config->writerDevices[1] = "0,1,0";
        publishConfig(config);
    }

    // Runs a program of the simulator with the arguments; it must succeed.
    static void simulator(const std::vector<std::string>& argv) {
        Process process(toolPath(argv.at(0).c_str()).c_str());
        for (size_t i = 1; i < argv.size(); i++) process.addArg("%s", argv[i].c_str());
        process.start(nullptr, false);
        std::string output;
        for (const std::string& line : allLines(process)) output += line + "\n";
        ASSERT_EQ(process.getResult(), 0) << argv.at(0) << " " << argv.at(1) << ":\n" << output;
    }

    // Has to precede a scenario's setup, since the reset would take away the discs and faults that
    // the setup arranges.
    void resetTo(const char* flavour) {
        simulator({"lyrsim", "reset"});
        simulator({"lyrsim", "flavour", flavour});
    }

    TempDir dir;
    std::string image;
    std::optional<std::string> savedState;
};

// Each scenario runs on a fresh bus in each flavour. The flavours print
// different lines; the facts are the same but where wodim prints no ATIP for
// DVD media (no erasable and no manufacturer line).
TEST_F(SimulatorTest, CdrecordRunsGiveTheSameFactsInBothFlavours) {
    writeWav(dir.file("one.wav"), 1572864);  // 1 MB
    writeWav(dir.file("two.wav"), 2306864);  // 2 MB
    const std::string img = image;
    using Words = std::vector<std::string>;
    // The basis of the expectations below: one image of 1709 blocks on an empty CD-R with -multi,
    // leaving 359848 - 1709 = 358139 blocks. The four progress lines are one more than the 3 MB
    // written.
    const CdrecordFacts written = {.totalBlocks = 359848,
                                   .freeBlocks = 359848,
                                   .remainingBlocks = 358139,
                                   .manufacturerIndex = 22,
                                   .speed = 4,
                                   .totalMB = 3,
                                   .doneMB = 3,
                                   .progressLines = 4,
                                   .lowestFifo = 98};
    // Takes a copy, so written stays as it is. Writes without -multi are expected with
    // singleSession 1.
    auto closed = [](CdrecordFacts f) {
        f.singleSession = 1;
        return f;
    };
    CdrecordFacts appended = written;
    // The first session costs its 1709 blocks and 11400 more, leaving 346739 free; the second
    // takes another 1709, leaving 345030. totalBlocks stays 359848.
    appended.freeBlocks = 359848 - 1709 - 11400;
    appended.remainingBlocks = appended.freeBlocks - 1709;
    CdrecordFacts audio = closed(written);
    // Adding 2351 before dividing rounds up to whole 2352-byte audio blocks: 1572864 bytes take
    // 669 and 2306864 bytes take 981, so 358198 remain. Plain division would lose the partly
    // filled last block of each track.
    audio.remainingBlocks = 359848 - (1572864 + 2351) / 2352 - (2306864 + 2351) / 2352;
    audio.progressLines = 5;
    audio.lowestFifo = 99;
    CdrecordFacts dvdOfWodim = closed(written);
    dvdOfWodim.totalBlocks = dvdOfWodim.freeBlocks = 2295104;
    dvdOfWodim.remainingBlocks = 2295104 - 1709;
    dvdOfWodim.manufacturerIndex = -2;
    CdrecordFacts dvd = dvdOfWodim;
    dvd.manufacturerIndex = -1;
    dvd.errorMessage = "perhaps a DVD+RW";  // asked only when the run fails
    CdrecordFacts notFitting = closed(written);
    // The reading ends before the first progress line, yet after the sizes were announced, so
    // blocks, speed and totalMB keep the values of a full write.
    notFitting.doneMB = notFitting.progressLines = 0;
    notFitting.lowestFifo = 100;
    notFitting.thrown = notFitting.errorMessage = "may not fit";
    CdrecordFacts noRoom = written;
    // After the image 10291 blocks would remain, fewer than the 11400 that the appended case loses
    // between two sessions. The reading then ends with restartWithoutMulti, and no error message
    // is expected with it.
    noRoom.totalBlocks = noRoom.freeBlocks = 12000;
    noRoom.remainingBlocks = 12000 - 1709;
    noRoom.doneMB = noRoom.progressLines = 0;
    noRoom.lowestFifo = 100;
    noRoom.thrown = "restartWithoutMulti";
    CdrecordFacts failing = closed(written);
    // The run stops at 2 of 3 MB after three progress lines. remainingBlocks is still 358139, as
    // it comes from what the tool announces beforehand and not from the blocks really written.
    failing.doneMB = 2;
    failing.progressLines = 3;
    failing.errorMessage = "write error";
    failing.firstErrorOpcode = failing.lastErrorOpcode = 0x2A;  // WRITE(10)

    struct Scenario {
        const char* name;
        // Command lines for simulator(), run in order after the reset; an empty list leaves the
        // default bus with a blank CD-R in writer 0 and no disc in writer 1.
        std::vector<Words> setup;
        int writer;
        Words args;
        CdrecordFacts facts;
        // nullopt means that both flavours share facts. CdrecordFacts{} is something else: for the
        // ATIP of a DVD+R it demands that wodim's run yields nothing but defaults.
        std::optional<CdrecordFacts> wodim = std::nullopt;  // where wodim's facts differ
        // A path, not the data. The one scenario using it passes tsize=1709s along, since the
        // length of a stream on standard input cannot be looked up beforehand.
        std::string input = "";                             // standard input
    } scenarios[] = {
        {"ATIP of a blank CD-R", {}, 0, {"-atip"}, {.manufacturerIndex = 22}},
        {"ATIP of a CD-RW",
         {{"lyrsim", "insert", "scd0", "CD-RW"}},
         0,
         {"-atip"},
         {.erasable = 1, .manufacturerIndex = 11}},
        {"ATIP of a DVD+R",
         {{"lyrsim", "insert", "scd1", "DVD+R"}},
         1,
         {"-atip"},
         {.manufacturerIndex = -1, .errorMessage = "perhaps a DVD+RW"},
         CdrecordFacts{}},
        {"probe of a ready drive", {}, 0, {"-inq", "-V"}, {.probe = "ready"}},
        {"probe of an empty closed tray",
         {},
         1,
         {"-inq", "-V"},
         {.errorMessage = "medium not present - tray closed",
          .probe = "no medium, tray closed",
          .firstErrorOpcode = 0x00,  // TEST UNIT READY
          .lastErrorOpcode = 0x00}},
        {"probe of an open tray",
         {{"lyrsim", "open", "scd0"}},
         0,
         {"-inq", "-V"},
         {.errorMessage = "medium not present - tray open",
          .probe = "no medium, tray open",
          .firstErrorOpcode = 0x00,
          .lastErrorOpcode = 0x00}},
        {"probe of a drive becoming ready",
         {{"lyrsim", "fault", "becoming-ready"}},
         0,
         {"-inq", "-V"},
         {.errorMessage = "logical unit is in process of becoming ready",
          .probe = "becoming ready",
          .firstErrorOpcode = 0x00,
          .lastErrorOpcode = 0x00}},
        {"multi-session data write",
         {},
         0,
         {"gracetime=2", "-multi", "speed=4", "-v", "-data", img},
         written},
        {"closing write from standard input",
         {},
         0,
         {"gracetime=2", "speed=4", "-v", "tsize=1709s", "-waiti", "-data", "-"},
         closed(written),
         std::nullopt,
         img},
        {"second session",
         {{"cdrecord-dummy", "dev=0,0,0", "gracetime=0", "-multi", "-data", img}},
         0,
         {"gracetime=2", "-multi", "speed=4", "-v", "-data", img},
         appended},
        {"two audio tracks",
         {},
         0,
         {"gracetime=2", "speed=4", "-v", "-pad", dir.file("one.wav"), dir.file("two.wav")},
         audio},
        {"DVD+R written disc-at-once",
         {{"lyrsim", "insert", "scd1", "DVD+R"}},
         1,
         {"gracetime=2", "speed=4", "-v", "-dao", "-data", img},
         dvd,
         dvdOfWodim},
        {"DVD+RW refused",
         {{"lyrsim", "insert", "scd1", "DVD+RW"}},
         1,
         {"gracetime=2", "speed=4", "-v", "-data", img},
         {.erasable = 1, .manufacturerIndex = -1, .totalMB = 3, .errorMessage = "perhaps a DVD+RW"},
         CdrecordFacts{.totalMB = 3}},
        {"data that may not fit",
         {{"lyrsim", "fault", "may-not-fit"}},
         0,
         {"gracetime=2", "speed=4", "-v", "-data", img},
         notFitting},
        {"no room for a further session",
         {{"lyrsim", "insert", "scd0", "CD-R", "capacity=12000"}},
         0,
         {"gracetime=2", "-multi", "speed=4", "-v", "-data", img},
         noRoom},
        {"write error after 2 MB",
         {{"lyrsim", "fault", "write-error", "at=2"}},
         0,
         {"gracetime=2", "speed=4", "-v", "-data", img},
         failing},
        {"write without a medium",
         {},
         1,
         {"gracetime=2", "speed=4", "-v", "-data", img},
         {.errorMessage = "medium not present - tray closed",
          .probe = "no medium, tray closed",
          .firstErrorOpcode = 0x00,  // TEST UNIT READY
          .lastErrorOpcode = 0x00}},
        {"high speed medium",
         {{"lyrsim", "fault", "high-speed"}},
         0,
         {"gracetime=2", "speed=4", "-v", "-data", img},
         {.totalMB = 3, .thrown = "Trying to use high speed medium on low speed writer."}},
        {"medium to be loaded again",
         {{"lyrsim", "fault", "reload"}},
         0,
         {"gracetime=2", "speed=4", "-v", "-data", img},
         {.totalMB = 3, .thrown = "Hardware error. Try again!"}},
        {"no writable address",
         {{"lyrsim", "fault", "no-nwa"}},
         0,
         {"gracetime=2", "speed=4", "-v", "-data", img},
         {.manufacturerIndex = 22, .totalMB = 3, .thrown = "can't read first writable address"}},
        {"fast blank of a CD-RW",
         {{"lyrsim", "insert", "scd0", "CD-RW"}},
         0,
         {"blank=fast", "speed=4", "-v", "gracetime=2"},
         {.erasable = 1, .manufacturerIndex = 11, .speed = 4, .singleSession = 1}},
        {"blank of a CD-R",
         {},
         0,
         {"blank=fast", "speed=4", "-v", "gracetime=2"},
         {.manufacturerIndex = 22,
          .speed = 4,
          .singleSession = 1,
          .errorMessage = "incompatible medium installed",
          .firstErrorOpcode = 0xA1,  // BLANK
          .lastErrorOpcode = 0xA1}},
    };
    for (const Scenario& s : scenarios) {
        for (const char* flavour : kFlavours) {
            SCOPED_TRACE(std::string(s.name) + ", " + flavour);
            // Reset for each flavour and not just for each scenario, because a write changes the
            // disc: the second flavour would otherwise find the session of the first.
            resetTo(flavour);
            for (const Words& argv : s.setup) simulator(argv);
            DiscInfo disc;
            Cdrecord cdrecord(*Config::current(), s.writer, &disc);
            for (const std::string& arg : s.args) cdrecord.addArg("%s", arg.c_str());
            // Must be set before start. O_CLOEXEC keeps this descriptor number from being passed
            // on to the tool in addition to its standard input.
            if (!s.input.empty()) cdrecord.setStdin(open(s.input.c_str(), O_RDONLY | O_CLOEXEC));
            cdrecord.start(nullptr, false);
            CdrecordFacts facts = readCdrecord(cdrecord, disc);
            bool wodim = std::string(flavour) == "wodim";
            EXPECT_EQ(facts, wodim && s.wodim ? *s.wodim : s.facts);
        }
    }
}

TEST_F(SimulatorTest, CdrdaoCopiesGiveTheSameFactsInBothFlavours) {
    const std::vector<std::string> copy = {"copy", "-n", "--on-the-fly",    "--speed", "4",
                                           "-v",   "2",  "--source-device", "1,0,0",   "--device",
                                           "0,0,0"};
    // In the failing copy the total is still 3 MB while the last progress line stands at 1. Both
    // copies report a data track, even the one that breaks off.
    struct Scenario {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        CdrdaoFacts facts;
    } scenarios[] = {
        {"copy of a data disc",
         {{"lyrsim", "insert", "scd2", "CD-ROM", "from=" + image}},
         {.firstTrackData = 1,
          .writtenMB = 3,
          .totalMB = 3,
          .bufferPercent = 97,
          .progressLines = 3}},
        {"copy that fails after 1 MB",
         {{"lyrsim", "insert", "scd2", "CD-ROM", "from=" + image},
          {"lyrsim", "fault", "write-error", "tool=cdrdao", "at=1"}},
         {.firstTrackData = 1,
          .writtenMB = 1,
          .totalMB = 3,
          .bufferPercent = 99,
          .progressLines = 1}},
    };
    for (const Scenario& s : scenarios) {
        for (const char* flavour : kFlavours) {
            SCOPED_TRACE(std::string(s.name) + ", " + flavour);
            resetTo(flavour);
            for (const auto& argv : s.setup) simulator(argv);
            DiscInfo disc;
            Cdrdao cdrdao(*Config::current(), &disc);
            for (const std::string& arg : copy) cdrdao.addArg("%s", arg.c_str());
            cdrdao.start(nullptr, false);
            EXPECT_EQ(readCdrdao(cdrdao, disc), s.facts);
        }
    }
}

// WriterMedia bits as " CD-R CD-RW ...".
std::string mediaNames(uint32_t media) {
    // The array fixes the order of the names, whatever the bit values. Each name brings its own
    // leading blank, so no medium at all gives an empty text and the caller's line ends after
    // "writes".
    const std::pair<uint32_t, const char*> names[] = {
        {kWritesCDR, "CD-R"},       {kWritesCDRW, "CD-RW"},     {kWritesDVDminusR, "DVD-R"},
        {kWritesDVDRAM, "DVD-RAM"}, {kWritesDVDplusR, "DVD+R"}, {kWritesDVDplusRW, "DVD+RW"}};
    std::string out;
    for (const auto& [bit, name] : names)
        if (media & bit) out += std::string(" ") + name;
    return out;
}

// The tables of a reload's detection steps in one text.
std::string detected(Config& c) {
    // One line per writer, then one per reader, so that a drive too many, missing or in the wrong
    // place shows as a difference in a single comparison. The quotes make trailing blanks in the
    // type and id texts visible, which belong to the expected values.
    std::string out;
    for (int i = 0; i < c.writerCount; i++)
        out += std::string("writer ") + c.writerDevices[i].cString() + " " +
               c.writerRawDevices[i].cString() + " '" + c.writerTypes[i].cString() + "' DVD+RW " +
               std::to_string(c.writerDVDplusRW[i]) + " writes" + mediaNames(c.writerMedia[i]) +
               "\n";
    for (int i = 0; i < c.readerCount; i++)
        out += std::string("reader ") + c.readerDevices[i].cString() + " " +
               c.readerRawDevices[i].cString() + " '" + c.readerIds[i].cString() + "'\n";
    return out;
}

TEST_F(SimulatorTest, ReloadDetectsTheSameDrivesInBothFlavours) {
    // One expected text serves both flavours. In the second bus the removal of 0,1,0 moves the
    // reader 1,0,0 from /dev/scd2 to /dev/scd1, so device names depend on the drives present.
    struct Bus {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        const char* tables;
    } buses[] = {
        {"the default bus",
         {},
         "writer 0,0,0 /dev/scd0 'LYRSIM CD-RW 1.0 ' DVD+RW 0 writes CD-R CD-RW\n"
         "writer 0,1,0 /dev/scd1 'LYRSIM DVD+RW 1.0 ' DVD+RW 1 writes CD-R CD-RW DVD+R DVD+RW\n"
         "reader 1,0,0 /dev/scd2 'DVD-ROM DRIVE   '\n"},
        {"a DVD+RW writer first",
         {{"lyrsim", "device", "0,0,0", "product=DVD+RW RECORDER", "writes=CD-R CD-RW DVD+RW"},
          {"lyrsim", "device", "0,1,0", "remove"}},
         "writer 0,0,0 /dev/scd0 'LYRSIM DVD+RW 1.0 ' DVD+RW 1 writes CD-R CD-RW DVD+RW\n"
         "reader 1,0,0 /dev/scd1 'DVD-ROM DRIVE   '\n"},
        // The type text misleads both ways; the drive's reports decide.
        {"type texts that do not tell",
         {{"lyrsim", "device", "0,0,0", "product=DVD+RW CDWRITER", "writes=CD-R CD-RW"},
          {"lyrsim", "device", "0,1,0", "product=DVD RW AD-7590S", "writes=CD-R DVD+R DVD+RW"},
          {"lyrsim", "insert", "0,1,0", "DVD+R"}},
         "writer 0,0,0 /dev/scd0 'LYRSIM DVD+RW 1.0 ' DVD+RW 0 writes CD-R CD-RW\n"
         "writer 0,1,0 /dev/scd1 'LYRSIM DVD 1.0 ' DVD+RW 1 writes CD-R DVD+R DVD+RW\n"
         "reader 1,0,0 /dev/scd2 'DVD-ROM DRIVE   '\n"},
    };
    const char* versions[] = {
        "Cdrecord-Clone 2.01.01a03-lyrsim",
        "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd"};
    for (const Bus& bus : buses) {
        for (int f = 0; f < 2; f++) {
            SCOPED_TRACE(std::string(bus.name) + ", " + kFlavours[f]);
            resetTo(kFlavours[f]);
            for (const auto& argv : bus.setup) simulator(argv);
            // A configuration that is not published: the detection steps work on this object.
            // Unlike useSimulator it assigns no writer devices, as finding them is what is tested.
            auto config = makeConfig(dir);
            config->item(config->indexOf("cdrecordPath")).value =
                std::make_unique<String>(toolPath("cdrecord-dummy").c_str());
            try {
                config->readCdrecordVersion();
                config->checkGracetime();
                // Has to precede inquireWriter, as the loop runs over the writerCount that the
                // detection sets.
                config->detectDevices();
                for (int i = 0; i < config->writerCount; i++) config->inquireWriter(i);
            } catch (const Exception& e) {
                ADD_FAILURE() << e.getMessage().cString();
            }
            EXPECT_STREQ(config->cdrecordVersion.cString(), versions[f]);
            EXPECT_EQ(config->getActiveInt("gracetime"), 3);
            EXPECT_EQ(detected(*config), bus.tables);
        }
    }
}

}  // namespace

// The output lines of the simulated tools. Every kind of line is made in one
// place here, so that an output flavour (the texts of another release of the
// tools) is one switch in this class and not a search through the tools. Two
// flavours exist: classic (cdrecord 2.01 as Debian shipped it, cdrdao 1.2)
// and wodim (Debian's wodim 1.1.11 and cdrdao 1.2.4). growisofs and
// dvd+rw-format 7 print the same in both.
#pragma once

#include <string>
#include <vector>

#include "state.h"

namespace lyrsim {

// Sense data of a failed SCSI command.
struct Sense {
    int key = 0;
    int code = 0;
    int qualifier = 0;
    std::string text;  // the explanation shown in parentheses
};

// A SCSI command as the verbose trace names it.
struct Command {
    const char* name;  // "test unit ready"
    std::vector<int> cdb;
    int timeout;  // seconds
};

// The flavours that exist ("classic", "wodim"); a Forms is made for one of them.
bool knownFlavour(const std::string& flavour);

class Forms {
public:
    // An unknown flavour gives the classic forms.
    explicit Forms(const std::string& flavour) : wodim_(flavour == "wodim") {}

    // ---- cdrecord ----
    // The program name of the messages: "cdrecord" or "wodim".
    const char* cdrecordName() const { return wodim_ ? "wodim" : "cdrecord"; }
    // A message of the program itself: the program name, ": " and the text.
    std::string message(const std::string& text) const;
    // The answer to -version; its first line is two words.
    std::vector<std::string> versionLines() const;
    // The lines every device run and -scanbus start with: the version lines
    // in the classic flavour, none in wodim's (it prints them for -version only).
    std::vector<std::string> runBanner() const;
    std::vector<std::string> helpLines() const;
    std::vector<std::string> blankHelpLines() const;
    // The refusals of the command line, each with the lines that follow it.
    std::vector<std::string> badOption(const std::string& arg) const;
    std::vector<std::string> noTracks() const;
    std::vector<std::string> badBlankingType(const std::string& type) const;
    std::vector<std::string> scanbusHeader() const;
    std::string scanbusBus(int bus) const;
    std::string scanbusDevice(const Device& device, int number) const;
    std::string scanbusEmpty(const Address& address, int number) const;
    // What wodim says of every dev= given as bus,target,lun (before it opens
    // the device); nothing in the classic flavour.
    std::vector<std::string> deviceWarning(const std::string& dev) const;
    // The answer when dev= names no device.
    std::vector<std::string> cannotOpen() const;
    // The lines that name the device opened: scsidev, scsibus, driver version
    // (wodim prints them with -v only).
    std::vector<std::string> openLines(const std::string& dev, const Address& address,
                                       bool verbose) const;
    std::vector<std::string> inquiryLines(const Device& device) const;
    // The profile list of a verbose device run, after the inquiry: "Current:"
    // and one "Profile:" line per kind the drive reads or writes, "(current)"
    // after the loaded medium's (wodim names each profile, cdrecord 2.01
    // prints the number alone).
    std::vector<std::string> profileLines(const Device& device) const;
    // The answer of -prcap after the inquiry: the "Does write CD-R media"
    // lines of the drive's capability page. They never name DVD+R or DVD+RW,
    // which only the profile list shows.
    std::vector<std::string> capabilityLines(const Device& device) const;
    std::string noTarget() const;
    std::string usingDev(const std::string& dev) const;
    std::string inquiryData() const;
    std::string fifoSize() const;
    std::string performingOpc() const;
    std::vector<std::string> driverLines(bool burnproof) const;
    std::string executing(const Command& command, const Address& address) const;
    std::string cdb(const Command& command) const;
    std::string finished(const Command& command) const;
    // The error report of a failed command, from the "scsi sendcmd" line to
    // "cmd finished".
    std::vector<std::string> senseBlock(const Command& command, const Sense& sense) const;
    std::string noDisk() const;
    std::string noRecorder() const;
    std::string trackAnnounce(int track, bool audio, long long bytes, long sectors) const;
    std::vector<std::string> totalSize(long long bytes, long sectors) const;
    std::string secsize(int bytes) const;
    std::vector<std::string> atipLines(const Medium& medium) const;
    std::string capacity(long total, long current, long remaining) const;
    std::string mayNotFit() const;
    std::string startWrite(int speed, bool dummy, const char* mode, bool multi) const;
    std::string lastChance(bool dummy, int seconds) const;
    std::string countdown(int seconds) const;
    std::string countdownEnd() const;
    std::string reload() const;
    std::string highSpeed() const;
    std::string noWritableAddress() const;
    std::vector<std::string> beforeTracks(bool burnproof) const;
    std::string newTrack(long sector) const;
    std::string firstProgress(int track, long totalMB) const;
    std::string progress(int track, long doneMB, long totalMB, int fifo, int buffer,
                         double speed) const;
    std::string totalBytes(int track, long long bytes, long sectors) const;
    std::vector<std::string> afterWriting(double seconds, double speed) const;
    std::string fixating() const;
    std::vector<std::string> afterFixating(double seconds, long puts) const;
    std::vector<std::string> writeError(long long bytes) const;
    std::string blanking(const std::string& mode) const;
    std::string blankingTime(double seconds) const;
    std::string cannotBlank() const;
    std::string tocHeader(int first, int last) const;
    std::string tocTrack(int number, long lba, bool audio) const;
    std::string tocLeadOut(long lba) const;
    std::string msinfo(long last, long next) const;
    std::string dvdPlusRWUnsupported() const;

    // ---- growisofs and dvd+rw-format ----
    std::string growFailure(const std::string& text) const;  // ":-( " and the text
    std::string growUnableToOpen(const std::string& device, const char* reason) const;
    std::string growExecuting(const std::string& command) const;
    std::string growCarriesIsofs(const std::string& device) const;
    std::string growPreformatting(const std::string& device) const;
    std::string growWriteSpeed(const std::string& device, double speed) const;
    std::string growProgress(long long done, long long total, double speed,
                             long remainingSeconds) const;
    std::string growWriteError(long lba) const;
    std::string growSummary(long blocks, double speed) const;
    std::string growDevice(const std::string& device, const char* what) const;
    std::vector<std::string> formatBanner(const Medium& medium) const;
    std::string formatting(double percent) const;
    std::vector<std::string> formatAlreadyDone(const Medium& medium) const;

    // ---- cdrdao ----
    std::vector<std::string> cdrdaoBanner() const;
    // The answer to a command line without "copy".
    std::vector<std::string> cdrdaoUsage() const;
    // What comes before "ERROR: Cannot setup device DEV." for a missing device.
    std::vector<std::string> cdrdaoCannotOpen(const std::string& dev) const;
    std::string cdrdaoDevice(const std::string& dev, const Device& device) const;
    std::string cdrdaoDriver() const;
    std::string cdrdaoCopyStart(int speed) const;
    std::string cdrdaoUnitNotReady() const;
    std::vector<std::string> cdrdaoPause(bool pausing) const;
    std::vector<std::string> cdrdaoTrackTable(const Medium& medium) const;
    std::string cdrdaoStartWrite(int speed, bool simulate) const;
    std::string cdrdaoWritingTrack(int track, bool audio) const;
    std::string cdrdaoWrote(long doneMB, long totalMB, int buffer) const;
    std::vector<std::string> cdrdaoFinished(long blocks) const;
    std::string cdrdaoError(const std::string& text) const;

    // ---- the mail sink ----
    std::string mailFailure() const;

private:
    bool wodim_;
};

// "mm:ss:ff" of a block address (the 150 blocks of the first pregap added).
std::string msf(long lba, char secondSeparator = ':');

}  // namespace lyrsim

// What every simulated tool shares: the state directory, the output forms of
// the chosen flavour, the write pace, the SCSI commands and sense data the
// drives report, and the entry points of the tools.
#pragma once

#include <string>
#include <vector>

#include "forms.h"
#include "state.h"
#include "util.h"

namespace lyrsim {

// How fast simulated work goes: "fast" (no waiting), "real" (the time a real
// drive takes at the announced speed) or a factor (2: twice as fast as real).
class Pacer {
public:
    explicit Pacer(const std::string& pace);
    // Waits the share of realSeconds that the pace asks for.
    void wait(double realSeconds) const;
    // The seconds shown in "time" lines for work that takes realSeconds.
    double shown(double realSeconds) const { return factor_ > 0 ? realSeconds / factor_ : 0.0; }
    static bool valid(const std::string& pace);

private:
    double factor_ = 0;
};

// One run of a tool.
struct Tool {
    // Reads the flavour and the pace from the state.
    Tool(std::string name, State state);
    Tool(std::string name, State state, const Bus& settings);

    std::string name;  // the name faults are given for: cdrecord, growisofs, ...
    State state;
    Forms forms;
    Pacer pacer;

    // Ends the run with the status when a "hang" fault applies: the tool then
    // prints nothing for the fault's seconds (for ever without them).
    // operation: what this run does, for a fault given op= (cdrecord: inq,
    // eject, load, ...).
    void hangIfAsked(const Device* device, std::string_view operation = {}) const;
};

// SCSI commands of the verbose trace and the sense data of the usual failures.
namespace scsi {
Command testUnitReady();
Command inquiry();
Command write10(long lba);
Command blank(int type);
Sense trayClosed();
Sense trayOpen();
Sense becomingReady();
Sense incompatibleMedium();
Sense writeError();
Sense lbaOutOfRange();
}  // namespace scsi

// What a drive answers to TEST UNIT READY.
enum class Readiness { Ready, NoMediumTrayClosed, NoMediumTrayOpen, BecomingReady, Incompatible };

// Under the state lock: what TEST UNIT READY reports. A probe (the -inq -V
// of the server's medium wait) sees an open tray, unless the drive takes in
// the first medium of its stack then; every other medium command closes the
// tray with whatever lies on it, as the real tools load the tray. Applies the
// faults "no-medium" (every medium command) and, for a probe,
// "becoming-ready". A medium the drive cannot read is an incompatible medium.
Readiness readiness(Bus& bus, Device& device, const std::string& tool, bool probe);
// The sense data of a readiness other than Ready.
Sense senseOf(Readiness readiness);

// The tools; each returns its exit status (or throws Exit).
int cdrecordMain(Tool& tool, const std::vector<std::string>& args);
int growisofsMain(Tool& tool, const std::vector<std::string>& args);
int dvdFormatMain(Tool& tool, const std::vector<std::string>& args);
int cdrdaoMain(Tool& tool, const std::vector<std::string>& args);
int verifyMain(Tool& tool, const std::vector<std::string>& args, const char* argv0);
int mkisofsMain(Tool& tool, const std::vector<std::string>& args, const char* argv0);
int mailMain(Tool& tool, const std::vector<std::string>& args);
int controlMain(Tool& tool, const std::vector<std::string>& args);

// The real mkisofs: $LYRSIM_MKISOFS, else genisoimage or mkisofs along PATH
// (not from skipDir, where the simulator's own programs are).
std::string realMkisofs(const std::string& skipDir);

}  // namespace lyrsim

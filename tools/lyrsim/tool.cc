/*
 * Provides what the simulated tools have in common: pacing, start-up settings, the hang fault,
 * SCSI commands with their sense data, and the search for the real mkisofs. A Tool reads flavour
 * and pace once when it is built and keeps them for the run, whereas faults and drive state are
 * fetched afresh under the state lock. For a medium command, readiness decides what the drive
 * answers and may change the Bus, and senseOf turns a refusal into sense data.
 */
#include "tool.h"

#include <unistd.h>

#include <cstdlib>

namespace lyrsim {

// Any other text, "fast" included, leaves the factor at 0, which means no waiting. With "2" a job
// of 10 real seconds takes 5.
Pacer::Pacer(const std::string& pace) {
    long factor;
    if (pace == "real")
        factor_ = 1;
    else if (parseNumber(pace, factor) && factor > 0)
        factor_ = static_cast<double>(factor);
}

void Pacer::wait(double realSeconds) const {
    if (factor_ > 0) sleepSeconds(realSeconds / factor_);
}

// Stricter than the constructor, which quietly treats unknown text as "fast".
bool Pacer::valid(const std::string& pace) {
    long factor;
    return pace == "fast" || pace == "real" || (parseNumber(pace, factor) && factor > 0);
}

Tool::Tool(std::string toolName, State toolState, const Bus& settings)
    : name(std::move(toolName)),
      state(std::move(toolState)),
      forms(knownFlavour(settings.flavour) ? settings.flavour : "classic"),
      pacer(settings.pace) {}

// The state is copied, not moved, into the first argument: the order in which arguments are
// evaluated is not fixed, and read() still needs its directory.
Tool::Tool(std::string toolName, State toolState)
    : Tool(std::move(toolName), toolState, toolState.read()) {}

// Takes the fault inside an update, so its countdown is stored before the wait begins and a killed
// tool has still used it up.
void Tool::hangIfAsked(const Device* device, std::string_view operation) const {
    Fault fault;
    bool hang = false;
    state.update([&](Bus& bus) {
        // The caller's pointer belongs to an earlier copy of the bus, so the drive is looked up
        // again by address.
        Device* current = device != nullptr ? bus.find(device->address.text()) : nullptr;
        hang = bus.takeFault("hang", name, current, &fault, operation);
    });
    // The waiting happens after update has returned; under the lock it would stall every other
    // tool.
    if (!hang) return;
    long seconds = fault.number("seconds", -1);
    if (seconds < 0) {
        // pause returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    sleepSeconds(static_cast<double>(seconds));
    throw Exit{1};
}

namespace scsi {

Command testUnitReady() { return {"test unit ready", {0, 0, 0, 0, 0, 0}, 40}; }
Command inquiry() { return {"inquiry", {0x12, 0, 0, 0, 0x24, 0}, 40}; }

// The block number goes into bytes 2 to 5, highest byte first: 12400 is 0x3070 and gives 0, 0,
// 0x30, 0x70. The length is fixed at 0x1F, 31 blocks.
Command write10(long lba) {
    return {"write_g1",
            {0x2A, 0, static_cast<int>(lba >> 24 & 0xff), static_cast<int>(lba >> 16 & 0xff),
             static_cast<int>(lba >> 8 & 0xff), static_cast<int>(lba & 0xff), 0, 0, 0x1F, 0},
            40};
}

Command blank(int type) { return {"blank unit", {0xA1, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 9600}; }

// The three numbers are the sense key, the additional sense code and its qualifier; the two tray
// cases differ only in the qualifier.
Sense trayClosed() { return {2, 0x3A, 0x01, "medium not present - tray closed"}; }
Sense trayOpen() { return {2, 0x3A, 0x02, "medium not present - tray open"}; }
Sense becomingReady() { return {2, 0x04, 0x01, "logical unit is in process of becoming ready"}; }
Sense incompatibleMedium() { return {2, 0x30, 0x00, "incompatible medium installed"}; }
Sense writeError() { return {3, 0x0C, 0x00, "write error"}; }
Sense lbaOutOfRange() { return {5, 0x21, 0x00, "lba out of range"}; }

}  // namespace scsi

// The order of the tests decides which fault is used up: "no-medium" is taken even when the drive
// is empty, "becoming-ready" only when a medium is present. Call it inside State::update, or the
// tray, stack and fault changes are lost.
Readiness readiness(Bus& bus, Device& device, const std::string& tool, bool probe) {
    if (probe) {
        bus.autoload(device);
        if (device.trayOpen) return Readiness::NoMediumTrayOpen;
    }
    // A probe gets here only with the tray closed already, so this line matters to the other
    // commands, which pull in the medium on the tray and leave the stack alone.
    device.trayOpen = false;
    if (bus.takeFault("no-medium", tool, &device)) return Readiness::NoMediumTrayClosed;
    if (!device.medium.present()) return Readiness::NoMediumTrayClosed;
    if (probe && bus.takeFault("becoming-ready", tool, &device)) return Readiness::BecomingReady;
    if (!device.canRead(device.medium.kind)) return Readiness::Incompatible;
    return Readiness::Ready;
}

Sense senseOf(Readiness state) {
    switch (state) {
        case Readiness::NoMediumTrayOpen:
            return scsi::trayOpen();
        case Readiness::BecomingReady:
            return scsi::becomingReady();
        case Readiness::Incompatible:
            return scsi::incompatibleMedium();
        // Also catches Ready, which has no sense data, so callers must ask only after a refusal.
        default:
            return scsi::trayClosed();
    }
}

// Skipping the simulator's directory keeps the dummy mkisofs from finding and starting itself. The
// environment setting is taken as given, without a check that the program exists.
std::string realMkisofs(const std::string& skipDir) {
    const char* chosen = getenv("LYRSIM_MKISOFS");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    for (const char* name : {"genisoimage", "mkisofs"}) {
        std::string path = findInPath(name, skipDir);
        if (!path.empty()) return path;
    }
    // With nothing found, the plain name is returned so that the failure appears when the program
    // is started.
    return "genisoimage";
}

}  // namespace lyrsim

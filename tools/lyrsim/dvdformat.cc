// dvd+rw-format-dummy: formats a DVD+RW in a simulated drive, printing its
// progress as "* formatting N.N%" lines. A formatted medium is left alone
// unless -force is given, as the real tool does.
#include <algorithm>

#include "tool.h"

namespace lyrsim {

namespace {

constexpr int kExitFailure = 1;
// Split evenly over 20 waits, 1.5 seconds each before the pacer applies its pace.
constexpr double kFormatSeconds = 30;  // how long a real format is simulated to take

}  // namespace

// Checks the drive and medium on a copy, prints the progress without holding an update open, and
// changes the stored medium at the end.
int dvdFormatMain(Tool& tool, const std::vector<std::string>& args) {
    const Forms& forms = tool.forms;
    bool force = false;
    std::string device;
    for (const std::string& arg : args) {
        // Matches by prefix, so "-force=full" counts as well. Other words with a dash have no
        // effect, and of several device names the last one is used.
        if (startsWith(arg, "-force"))
            force = true;
        else if (!startsWith(arg, "-"))
            device = arg;
    }
    if (device.empty()) {
        warn("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]] /dev/dvd");
        return kExitFailure;
    }
    Bus bus = tool.state.read();
    const Device* found = bus.find(device);
    // bus.find also knows short names such as a bare number; this tool insists on a path under
    // /dev/.
    if (found == nullptr || !startsWith(device, "/dev/")) {
        warn(forms.growUnableToOpen(device, "No such file or directory"));
        return kExitFailure;
    }
    tool.hangIfAsked(found);
    Device drive;
    Readiness state = Readiness::Ready;
    // Looks the drive up again, as it may have been removed since the first read. Probing can
    // change the drive, for instance by taking in a medium from its stack, so the copy is made
    // after readiness.
    tool.state.update([&](Bus& current) {
        Device* d = current.find(device);
        if (d == nullptr) throw Error("the device went away");
        state = readiness(current, *d, tool.name, false);
        drive = *d;
    });
    const Medium& medium = drive.medium;
    if (state == Readiness::NoMediumTrayClosed || state == Readiness::NoMediumTrayOpen) {
        warn(forms.growUnableToOpen(device, "No medium found"));
        return kExitFailure;
    }
    if (state != Readiness::Ready || medium.kind != Kind::DVDPlusRW || !drive.canWrite(medium.kind)) {
        warn(forms.growFailure("mounted media doesn't appear to be DVD+-RW or DVD-RAM"));
        return kExitFailure;
    }
    for (const std::string& line : forms.formatBanner(medium)) say(line);
    if (medium.formatted && !force) {
        for (const std::string& line : forms.formatAlreadyDone(medium)) warn(line);
        return kExitFailure;
    }
    // Prints 21 lines from 0.0% to 100.0% with 20 waits between them; step 7 shows 35.0%.
    for (int step = 0; step <= 20; ++step) {
        say(forms.formatting(step * 5.0));
        if (step < 20) tool.pacer.wait(kFormatSeconds / 20);
    }
    // Finds the drive by its address and empties the medium. If the drive has gone meanwhile,
    // nothing is changed and the command still ends with 0.
    tool.state.update([&](Bus& current) {
        Device* d = current.find(drive.address.text());
        if (d == nullptr) return;
        d->medium.tracks.clear();
        d->medium.formatted = true;
        current.imageActions.push_back({d->address, ""});
    });
    return 0;
}

}  // namespace lyrsim

// lyrsim: the control command of the simulated drives. One row of the
// command table per subcommand: its name, the count of words it takes, its
// handler and its help text.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tool.h"

namespace lyrsim {

namespace {

// Returned for an unknown command, a wrong count of words and a refusal thrown as Usage. The
// handlers themselves return only 0.
constexpr int kUsage = 2;

using Words = std::vector<std::string>;

// Carries a refusal from any depth of a handler up to controlMain, which prints the text and
// returns kUsage. It has no base class, so a catch of Error lets it pass: device() relies on that
// when refuse() is called inside its try block.
struct Usage {
    std::string text;
};

// Marked noreturn because callers go on as if the check had passed: deviceOf dereferences its
// pointer right after it.
[[noreturn]] void refuse(const std::string& text) { throw Usage{text}; }

// The kinds fault() accepts, compared as exact text. A new kind has to be added here before the
// command lets it through.
const char* const kFaultKinds[] = {"no-medium", "becoming-ready", "sense", "may-not-fit", "reload",
                                   "high-speed", "no-nwa", "write-error", "hang", "slow", "fail"};
// The values tool= accepts; the star goes through the same exact comparison as the program names.
const char* const kToolNames[] = {"*", "cdrecord", "growisofs", "dvd+rw-format", "cdrdao",
                                  "Duveroror", "mkisofs", "mail"};
// The operations of a cdrecord run that op= selects.
const char* const kOperations[] = {"version", "help", "scanbus", "msinfo", "inq", "toc",
                                   "atip", "blank", "write", "eject", "load"};

// Turns a failed lookup into a refusal, so handlers can use the result unchecked. The reference
// comes from the given bus: inside an update callback a change through it changes the state, while
// on a bus from read() it only touches a copy.
Device& deviceOf(Bus& bus, const std::string& name) {
    Device* device = bus.find(name);
    if (device == nullptr) refuse("no such device: " + name);
    return *device;
}

// "key=value" words into a map; anything else is refused.
std::map<std::string, std::string> settings(const Words& words, size_t from) {
    // A map keeps the keys sorted, so handlers meet the settings in key order and not as typed. Of
    // a repeated key the last word wins.
    std::map<std::string, std::string> map;
    for (size_t i = from; i < words.size(); ++i) {
        // Splits at the first equals sign: "a=b=c" gives key "a" with value "b=c", and "a=" gives
        // an empty value. A word like "=x" has no key and is refused.
        size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) refuse("expected NAME=VALUE, not " + words[i]);
        map[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return map;
}

// Accepts 0 and up; the key is passed along only to name the setting in the refusal.
long numberOf(const std::string& key, const std::string& value) {
    long n;
    if (!parseNumber(value, n) || n < 0) refuse("bad number " + key + "=" + value);
    return n;
}

std::string mediumText(const Medium& m) {
    if (!m.present()) return "no medium";
    // The string made for the session count lives until the outer format call has returned, so its
    // c_str() pointer is still valid there.
    std::string text = format("%s, %s, %s, capacity %ld blocks", kindName(m.kind),
                              m.blank() ? "blank" : format("%d session(s)", m.sessions()).c_str(),
                              m.closed ? "closed" : "open", m.capacity);
    // A negative manufacturer means that none is set.
    if (m.manufacturer >= 0) text += format(", manufacturer %d", m.manufacturer);
    if (m.kind == Kind::DVDPlusRW && !m.formatted) text += ", not formatted";
    // A next session exists only on a medium that has data and is still open.
    if (!m.blank() && !m.closed) text += format(", next session at %ld", m.nextWritable());
    return text;
}

int show(const State& state, const Words&) {
    // One read serves the whole report, so the drives and faults printed belong to the same state.
    Bus bus = state.read();
    say("state directory: " + state.dir());
    say("pace: " + bus.pace + ", flavour: " + bus.flavour);
    for (const Device& d : bus.devices) {
        say(format("%s  %s  '%s' '%s' '%s'  %s  %s", bus.rawName(d).c_str(), d.address.text().c_str(),
                   d.vendor.c_str(), d.product.c_str(), d.revision.c_str(), d.type.c_str(),
                   d.isWriter() ? ("writes " + kindList(d.writes)).c_str() : "reader"));
        say(format("    tray %s, %s", d.trayOpen ? "open" : "closed", mediumText(d.medium).c_str()));
        for (const Track& t : d.medium.tracks)
            say(format("    session %d %s track at %ld, %ld blocks", t.session, t.audio ? "audio" : "data",
                       t.start, t.blocks));
        if (!d.stack.empty()) say("    stack: " + kindList(d.stack));
        // A negative size means the file cannot be read, as insert() also takes it; the report
        // then shows 0 bytes.
        int64_t size = fileSize(state.imagePath(d));
        say(format("    image: %s (%lld bytes)", state.imagePath(d).c_str(),
                   static_cast<long long>(std::max<int64_t>(size, 0))));
    }
    for (const Fault& fault : bus.faults) say("fault: " + fault.text());
    return 0;
}

int dir(const State& state, const Words&) {
    say(state.dir());
    return 0;
}

int reset(const State& state, const Words&) {
    state.reset();
    return 0;
}

// Works in two stages. The medium is first built from the words alone, with the data of from=
// copied to a staging file; then one update looks up the drive, puts the medium in and queues the
// staged file as the image of that drive.
int insert(const State& state, const Words& w) {
    Kind kind;
    // A word that parses as Kind::None is refused as well, since emptying a drive is the work of
    // eject.
    if (!parseKind(w[2], kind) || kind == Kind::None) refuse("unknown medium kind: " + w[2]);
    auto options = settings(w, 3);
    Medium medium = Medium::blankOf(kind);
    std::string staged;
    if (options.count("from")) {
        const std::string& from = options["from"];
        int64_t size = fileSize(from);
        if (size < 0) refuse("cannot read " + from);
        // The process id in the name keeps two commands running at once from writing the same
        // staging file.
        staged = format("%s/insert.%d.tmp", state.dir().c_str(), static_cast<int>(::getpid()));
        std::string data = readFile(from);
        writeFileAtomic(staged, data);
        // Rounds up to whole blocks of 2048 bytes: 2048 bytes give 1 block, 2049 give (2049 +
        // 2047) / 2048 = 2, and an empty file gives 0.
        long blocks = static_cast<long>((size + 2047) / 2048);
        medium.tracks.push_back({1, false, 0, blocks});
        // A medium that cannot be recorded is exactly as large as its data; a recordable one keeps
        // the capacity blankOf gave it.
        if (!kindInfo(kind).recordable) medium.capacity = blocks;
        // Set before the loop over the settings, so that formatted= and capacity= on the command
        // line override what from= implies.
        medium.formatted = true;
    }
    for (const auto& [key, value] : options) {
        // "from" was dealt with above and is only let through here. For closed and formatted, only
        // the exact word yes means true; another value sets false.
        if (key == "capacity")
            medium.capacity = numberOf(key, value);
        else if (key == "manufacturer")
            medium.manufacturer = static_cast<int>(numberOf(key, value));
        else if (key == "closed")
            medium.closed = value == "yes";
        else if (key == "formatted")
            medium.formatted = value == "yes";
        else if (key != "from")
            refuse("unknown setting " + key);
    }
    // The lookup of the drive happens inside the update, so an unknown drive shows up only after
    // the file has been staged.
    try {
        state.update([&](Bus& bus) {
            Device& device = deviceOf(bus, w[1]);
            bus.insert(device, medium);
            // Without from= nothing is queued here; an entry with an empty path is what the
            // removal of a drive queues.
            if (!staged.empty()) bus.imageActions.push_back({device.address, staged});
        });
    } catch (...) {
        // The staged copy is of no use when the update fails. The exception goes on unchanged, so
        // a refusal still reaches controlMain as one.
        if (!staged.empty()) ::unlink(staged.c_str());
        throw;
    }
    return 0;
}

int eject(const State& state, const Words& w) {
    state.update([&](Bus& bus) {
        Device& device = deviceOf(bus, w[1]);
        // An empty Medium stands for no medium. The tray is set after this call, so it ends up
        // open whatever inserting does to it.
        bus.insert(device, Medium{});
        device.trayOpen = true;
    });
    return 0;
}

// Serves both open and close: w[0] is the command name itself, and any name but "open" closes. The
// medium is left alone.
int tray(const State& state, const Words& w) {
    state.update([&](Bus& bus) { deviceOf(bus, w[1]).trayOpen = w[0] == "open"; });
    return 0;
}

// With only a drive it prints the stack, otherwise it replaces the whole stack and does not
// append. The word clear counts only when it stands alone; kinds then stays empty and the update
// stores an empty stack.
int stack(const State& state, const Words& w) {
    if (w.size() == 2) {
        Bus bus = state.read();
        say(kindList(deviceOf(bus, w[1]).stack));
        return 0;
    }
    std::vector<Kind> kinds;
    if (!(w.size() == 3 && w[2] == "clear")) {
        try {
            // Each word may itself hold a list of kinds; the lists are joined in the order typed.
            kinds = parseKindList(std::string_view(w[2]));
            for (size_t i = 3; i < w.size(); ++i)
                for (Kind k : parseKindList(w[i])) kinds.push_back(k);
        } catch (const Error& e) {
            // A kind that does not parse is a mistake in the command line, so the Error becomes a
            // refusal and ends in kUsage.
            refuse(e.what());
        }
    }
    state.update([&](Bus& bus) { deviceOf(bus, w[1]).stack = kinds; });
    return 0;
}

// The words list and clear are tested before the table of kinds. For a real kind the fault is
// assembled from the settings first, and the bus is touched only once all of them have been
// accepted.
int fault(const State& state, const Words& w) {
    if (w[1] == "list") {
        for (const Fault& f : state.read().faults) say(f.text());
        return 0;
    }
    if (w[1] == "clear") {
        state.update([](Bus& bus) { bus.faults.clear(); });
        return 0;
    }
    if (std::find(std::begin(kFaultKinds), std::end(kFaultKinds), w[1]) == std::end(kFaultKinds))
        refuse("unknown fault: " + w[1]);
    Fault f;
    f.kind = w[1];
    // The loop keeps the temporary map alive until it ends, so key and value stay valid in its
    // body.
    for (const auto& [key, value] : settings(w, 2)) {
        if (key == "times") {
            if (value == "always")
                f.times = -1;
            else if (value == "once")
                f.times = 1;
            else
                f.times = static_cast<int>(numberOf(key, value));
            // numberOf has already refused negative numbers, so -1 can only come from the word
            // always.
            if (f.times == 0) refuse("times=0 would never fire");
        } else if (key == "tool") {
            if (std::find(std::begin(kToolNames), std::end(kToolNames), value) == std::end(kToolNames))
                refuse("unknown tool: " + value);
            f.tool = value;
        } else if (key == "dev") {
            // Kept as typed for now; the name can be resolved only inside the update, where the
            // bus is at hand.
            f.device = value;
        } else if (key == "op" &&
                   std::find(std::begin(kOperations), std::end(kOperations), value) == std::end(kOperations)) {
            // Only an op that is not in kOperations gets here. A known one goes to the last branch
            // and is stored in args like any other NAME=VALUE.
            refuse("unknown operation: " + value);
        } else {
            // Keeps each stored value a single piece of text without tabs or line ends. The name
            // of the setting is not checked against a list.
            if (value.find_first_of("\t\n") != std::string::npos) refuse("no tabs or line ends in " + key);
            f.args[key] = value;
        }
    }
    state.update([&](Bus& bus) {
        // The star is stored as it is. Other names become the bus,target,lun text, so a fault
        // given for scd0 and one given for its address name the drive the same way.
        if (f.device != "*") f.device = deviceOf(bus, f.device).address.text();
        bus.faults.push_back(f);
    });
    return 0;
}

int pace(const State& state, const Words& w) {
    if (w.size() == 1) {
        say(state.read().pace);
        return 0;
    }
    // Checked before the update, so a bad word never reaches the stored state.
    if (!Pacer::valid(w[1])) refuse("pace is fast, real or a factor (a whole number above 0)");
    state.update([&](Bus& bus) { bus.pace = w[1]; });
    return 0;
}

int flavour(const State& state, const Words& w) {
    if (w.size() == 1) {
        say(state.read().flavour);
        return 0;
    }
    // knownFlavour in forms.cc holds the accepted names; the text of the refusal repeats them and
    // has to follow a change there.
    if (!knownFlavour(w[1])) refuse("unknown flavour: " + w[1] + " (classic or wodim)");
    state.update([&](Bus& bus) { bus.flavour = w[1]; });
    return 0;
}

int image(const State& state, const Words& w) {
    Bus bus = state.read();
    say(state.imagePath(deviceOf(bus, w[1])));
    return 0;
}

// The remove form takes any name deviceOf can find. The other form needs a full address, because a
// drive yet to be added has no other name; it then changes the drive at that address or adds one.
int device(const State& state, const Words& w) {
    if (w.size() == 3 && w[2] == "remove") {
        state.update([&](Bus& bus) {
            Device& d = deviceOf(bus, w[1]);
            // Queued before the drive is erased, because d refers to the entry that goes away in
            // the next step. The empty path says that there is no staged file.
            bus.imageActions.push_back({d.address, ""});
            std::erase_if(bus.devices, [&](const Device& x) { return x.address == d.address; });
        });
        return 0;
    }
    Address address;
    if (!Address::parse(w[1], address)) refuse("bad address " + w[1] + " (bus,target,lun)");
    auto options = settings(w, 2);
    state.update([&](Bus& bus) {
        Device* d = bus.find(address.text());
        if (d == nullptr) {
            // The new entry starts as a CD-R and CD-RW writer, and settings given in the same
            // command override these values. An existing drive keeps whatever the command does not
            // name.
            bus.devices.push_back(Device{});
            // The pointer into the vector is taken after push_back, which may move the entries;
            // nothing is added later that could invalidate it.
            d = &bus.devices.back();
            d->address = address;
            d->product = "CD-RW WRITER";
            d->writes = {Kind::CDR, Kind::CDRW};
        }
        for (const auto& [key, value] : options) {
            try {
                if (key == "vendor") d->vendor = value;
                else if (key == "product") d->product = value;
                else if (key == "revision") d->revision = value;
                else if (key == "type") d->type = value;
                else if (key == "reads") d->reads = parseKindList(value);
                else if (key == "writes") d->writes = parseKindList(value);
                else if (key == "speed") d->speed = static_cast<int>(numberOf(key, value));
                else refuse("unknown setting " + key);
            } catch (const Error& e) {
                // Reached when parseKindList throws for reads= or writes=. The refusals raised
                // inside the try block are Usage and pass by this handler.
                refuse(e.what());
            }
        }
        // Tested once, on the final value, so it also covers the type a new drive starts with when
        // type= is not given.
        if (d->type != "CD-ROM" && d->type != "WORM") refuse("type is CD-ROM or WORM");
    });
    return 0;
}

int mail(const State& state, const Words&) {
    // Entries with ".tmp." anywhere in the name are left out; the others are printed as full
    // paths.
    for (const std::string& name : listDir(state.mailDir()))
        if (name.find(".tmp.") == std::string::npos) say(state.mailDir() + "/" + name);
    return 0;
}

int calls(const State& state, const Words&) {
    // No log yet is a normal state: nothing is printed and the command succeeds.
    if (exists(state.callsPath())) {
        std::string text = readFile(state.callsPath());
        // Sends the log to standard output byte for byte, in one piece and not line by line.
        writeAll(1, text.data(), text.size());
    }
    return 0;
}

// Declared ahead because the table and the handler need each other: kCommands holds help, and help
// walks kCommands.
int help(const State&, const Words&);

// A handler gets all the words with the command name as w[0], so its first argument is w[1]. The
// limits count only the words after the name.
struct Row {
    const char* name;
    size_t minWords;  // words after the command name
    size_t maxWords;  // SIZE_MAX: no limit
    int (*run)(const State&, const Words&);
    const char* usage;
    const char* help;
};

// The conversion of -1 wraps to the largest size_t, a count no command line reaches. controlMain
// tests for it by name.
constexpr size_t kAny = static_cast<size_t>(-1);

// The order of the rows is the order of the help text. minWords is what makes the unchecked
// indexing in the handlers valid: insert reads w[1] and w[2], so its row demands 2 words. Lower a
// minimum only together with its handler.
const Row kCommands[] = {
    {"help", 0, 0, help, "help", "this text"},
    {"show", 0, 0, show, "show", "the bus: drives, trays, media, stacks, images, faults, pace"},
    {"dir", 0, 0, dir, "dir", "the state directory"},
    {"reset", 0, 0, reset, "reset",
     "back to the default bus; removes images, faults, mail and the call log"},
    {"insert", 2, kAny, insert,
     "insert DEV KIND [capacity=N] [manufacturer=N] [from=FILE] [closed=yes] [formatted=yes]",
     "puts a medium in (tray closed); from= gives it the data of an image file"},
    {"eject", 1, 1, eject, "eject DEV", "takes the medium out; the tray stays open"},
    {"open", 1, 1, tray, "open DEV", "opens the tray (the medium stays on it)"},
    {"close", 1, 1, tray, "close DEV", "closes the tray"},
    {"stack", 1, kAny, stack, "stack DEV [KIND...|clear]",
     "shows or sets the blank media the drive takes in when it is probed with its tray open"},
    {"fault", 1, kAny, fault,
     "fault KIND [dev=DEV] [tool=TOOL] [times=once|always|N] [NAME=VALUE...] | fault list | fault clear",
     "injects a fault (see README.md for the kinds)"},
    {"pace", 0, 1, pace, "pace [fast|real|FACTOR]", "shows or sets the pace of simulated work"},
    {"flavour", 0, 1, flavour, "flavour [classic|wodim]",
     "shows or sets the output flavour: cdrecord 2.01, or Debian's wodim 1.1.11 and cdrdao 1.2.4"},
    {"image", 1, 1, image, "image DEV", "the path of the drive's image file"},
    {"device", 1, kAny, device,
     "device ADDRESS [vendor=..] [product=..] [revision=..] [type=CD-ROM|WORM] [reads=..] [writes=..] "
     "[speed=N] | device DEV remove",
     "adds or changes a drive, or removes one"},
    {"mail", 0, 0, mail, "mail", "the messages the mail sink kept"},
    {"calls", 0, 0, calls, "calls", "the log of tool invocations"},
};

int help(const State&, const Words&) {
    say("lyrsim: control of the simulated drives (state in $LYRSIM_DIR)");
    say("DEV is scdN, /dev/scdN, N or an address bus,target,lun; KIND is CD-R, CD-RW, CD-ROM, DVD+RW,");
    say("DVD+R or DVD-ROM.");
    // Usage and help come from the same rows that controlMain dispatches on, so a new command is
    // listed without a change here.
    for (const Row& row : kCommands) {
        say(std::string("  lyrsim ") + row.usage);
        say(std::string("      ") + row.help);
    }
    return 0;
}

}  // namespace

// Finds the row for the first word, checks the count of words and runs the handler. Only a Usage
// becomes a message with kUsage; any other exception, such as an Error from reading the state,
// goes on to the caller.
int controlMain(Tool& tool, const std::vector<std::string>& args) {
    Words words = args.empty() ? Words{"help"} : args;
    for (const Row& row : kCommands) {
        if (words[0] != row.name) continue;
        // The command name does not count: "insert 0" has a count of 1, which is below the 2 that
        // insert needs, so its usage line is printed.
        size_t count = words.size() - 1;
        if (count < row.minWords || (row.maxWords != kAny && count > row.maxWords)) {
            warn(std::string("lyrsim: usage: lyrsim ") + row.usage);
            return kUsage;
        }
        try {
            return row.run(tool.state, words);
        } catch (const Usage& usage) {
            warn("lyrsim: " + usage.text);
            return kUsage;
        }
    }
    warn("lyrsim: unknown command " + words[0] + "; try lyrsim help");
    return kUsage;
}

}  // namespace lyrsim

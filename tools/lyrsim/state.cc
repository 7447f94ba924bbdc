/*
 * Keeps a simulated drive bus in a directory of small text files and turns them into a Bus and
 * back. A reader takes a shared lock and gets a copy from load; update holds the exclusive lock
 * while it loads, lets the caller change the copy and hands it to store. Each drive has a
 * key=value file named after its address, with its image beside it, while faults, pace and flavour
 * have files of their own. Changes to image files are only queued in the Bus and carried out by
 * store, so a change that throws leaves them alone. The text writers and parsers here are pairs
 * and have to be changed together.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace lyrsim {

// ---- addresses, media, devices, faults ------------------------------------

std::string Address::text() const { return format("%d,%d,%d", bus, target, lun); }

// The result is assigned only after every part has passed the check, so a failed parse leaves the
// caller's address untouched. With two parts the third number keeps its initial 0: "0,1" gives
// 0,1,0.
bool Address::parse(std::string_view text, Address& address) {
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 2 && parts.size() != 3) return false;
    long numbers[3] = {0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parseNumber(parts[i], numbers[i]) || numbers[i] < 0 || numbers[i] > 255) return false;
    address = Address{static_cast<int>(numbers[0]), static_cast<int>(numbers[1]),
                      static_cast<int>(numbers[2])};
    return true;
}

// Tracks are kept in session order, so the session number of the last track names the last
// session, and the first track carrying that number is where it begins.
long Medium::lastSessionStart() const {
    if (tracks.empty()) return 0;
    int last = tracks.back().session;
    for (const Track& track : tracks)
        if (track.session == last) return track.start;
    return 0;
}

// Takes the highest end over the tracks, and 0 when there are none.
long Medium::endBlock() const {
    long end = 0;
    for (const Track& track : tracks) end = std::max(end, track.start + track.blocks);
    return end;
}

// A DVD ending at block 1001 continues at (1001 + 15) / 16 * 16 = 1008, while one ending at 1008
// continues right there. A CD whose only session ends at 1000 continues at 12400; if a second
// session of 500 blocks is put there, it ends at 12900 and the third starts at 19800.
long Medium::nextWritable() const {
    if (tracks.empty()) return 0;
    if (kindInfo(kind).dvd) return (endBlock() + 15) / 16 * 16;
    return endBlock() + (sessions() == 1 ? 11400 : 6900);
}

// The gap before the next session counts as used. A CD whose first session ends 5000 blocks short
// of the capacity would get 5000 - 11400, a negative number, which is raised to 0.
long Medium::freeBlocks() const { return std::max(0L, capacity - nextWritable()); }

// A kind that cannot be recorded starts out closed, so it does not pass for a disc that takes
// another session. DVD+RW is the one kind that starts unformatted.
Medium Medium::blankOf(Kind kind) {
    Medium medium;
    const KindInfo& info = kindInfo(kind);
    medium.kind = kind;
    medium.capacity = info.capacity;
    medium.manufacturer = info.manufacturer;
    medium.closed = !info.recordable;
    medium.formatted = kind != Kind::DVDPlusRW;
    return medium;
}

// Whatever a drive writes it can also read, so the reads list need not repeat the kinds in writes.
bool Device::canRead(Kind kind) const {
    return std::find(reads.begin(), reads.end(), kind) != reads.end() || canWrite(kind);
}

bool Device::canWrite(Kind kind) const {
    return std::find(writes.begin(), writes.end(), kind) != writes.end();
}

std::string Fault::arg(const std::string& name, const std::string& fallback) const {
    auto it = args.find(name);
    return it == args.end() ? fallback : it->second;
}

// Text that is not a number gives the fallback, just as the caller would want for an argument left
// out.
long Fault::number(const std::string& name, long fallback) const {
    long value;
    return parseNumber(arg(name), value) ? value : fallback;
}

// Fields are separated by tabs and nothing is escaped, so a value must hold neither a tab nor a
// newline if Fault::parse is to get it back.
std::string Fault::text() const {
    std::string line = "kind=" + kind + "\tdev=" + device + "\ttool=" + tool + "\ttimes=" +
                       (times < 0 ? std::string("always") : std::to_string(times));
    for (const auto& [key, value] : args) line += "\t" + key + "=" + value;
    return line;
}

// The inverse of Fault::text, also lenient towards hand-written lines: a field without '=' is
// skipped, a missing one keeps its default, and a key other than the four known ones becomes an
// argument of the fault.
Fault Fault::parse(std::string_view line) {
    Fault fault;
    for (const std::string& field : split(line, '\t')) {
        // Splitting at the first '=' lets the value itself contain further ones.
        size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        std::string key = field.substr(0, eq);
        std::string value = field.substr(eq + 1);
        if (key == "kind") {
            fault.kind = value;
        } else if (key == "dev") {
            fault.device = value;
        } else if (key == "tool") {
            fault.tool = value;
        } else if (key == "times") {
            long n = 1;
            // "always" becomes -1, "once" becomes 1, and text that is not a number also counts as
            // once.
            fault.times = value == "always" ? -1 : value == "once" ? 1
                          : parseNumber(value, n)  ? static_cast<int>(n)
                                                   : 1;
        } else {
            fault.args[key] = value;
        }
    }
    return fault;
}

// ---- the bus ----------------------------------------------------------------

Device* Bus::find(std::string_view name) {
    // Casting the const away is legitimate because this overload runs on a Bus that is itself not
    // const.
    return const_cast<Device*>(static_cast<const Bus*>(this)->find(name));
}

// Tries the name as an address first, then as a position: "0,1" looks for the drive 0,1,0, while
// "/dev/scd1" loses its prefix and picks devices[1]. Positions match the raw device names only
// while the devices are sorted. The pointer returned points into the devices vector, so adding,
// removing or sorting devices makes it stale.
const Device* Bus::find(std::string_view name) const {
    Address address;
    if (Address::parse(name, address)) {
        for (const Device& device : devices)
            if (device.address == address) return &device;
        // Text in address form is never retried as a position.
        return nullptr;
    }
    std::string_view rest = name;
    for (std::string_view prefix : {"/dev/scd", "/dev/sr", "scd", "sr"}) {
        if (startsWith(rest, prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    long index;
    // The digits-only test comes on top of parseNumber so that a sign or other extra character
    // cannot slip into a device number.
    if (!parseNumber(rest, index) || rest.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
    if (index < 0 || index >= static_cast<long>(devices.size())) return nullptr;
    return &devices[static_cast<size_t>(index)];
}

// Comparing the address as well as the identity lets a Device copied from another Bus be located
// here.
int Bus::indexOf(const Device& device) const {
    for (size_t i = 0; i < devices.size(); ++i)
        if (&devices[i] == &device || devices[i].address == device.address)
            return static_cast<int>(i);
    return -1;
}

std::string Bus::rawName(const Device& device) const {
    return format("/dev/scd%d", indexOf(device));
}

void Bus::sort() {
    std::sort(devices.begin(), devices.end(),
              [](const Device& a, const Device& b) { return a.address < b.address; });
}

// Scans in file order and stops at the first fault that passes every filter, so one call uses up
// at most one fault. The Bus is changed in memory only; the count lasts only if this runs inside
// State::update.
bool Bus::takeFault(std::string_view kind, std::string_view tool, const Device* device,
                    Fault* taken, std::string_view operation) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->kind != kind) continue;
        if (it->tool != "*" && it->tool != tool) continue;
        auto op = it->args.find("op");
        // A fault without op= passes for whichever operation is running.
        if (op != it->args.end() && op->second != operation) continue;
        // Without a device only a fault for "*" can match; one bound to an address is left for
        // later.
        if (it->device != "*" && (device == nullptr || it->device != device->address.text()))
            continue;
        // Copied before the countdown, since the erase below would destroy the entry; the caller
        // therefore sees the count as it was before this firing.
        if (taken != nullptr) *taken = *it;
        // A fault with times=2 drops to 1 and stays, then drops to 0 on its next firing and is
        // erased. The -1 of "always" is not counted down.
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return true;
    }
    return false;
}

// The empty source asks store to delete the old image, so the new medium does not inherit the data
// of the previous one.
void Bus::insert(Device& device, Medium medium) {
    device.medium = std::move(medium);
    device.trayOpen = false;
    imageActions.push_back({device.address, ""});
}

// The kind is taken from the front before the erase, so the stack is used up in the order it is
// listed. With a closed tray or an empty stack nothing changes.
bool Bus::autoload(Device& device) {
    if (!device.trayOpen || device.stack.empty()) return false;
    Kind kind = device.stack.front();
    device.stack.erase(device.stack.begin());
    insert(device, Medium::blankOf(kind));
    return true;
}

// Handed out by load as long as nothing has been stored. The devices have to be listed in address
// order here, because load returns this bus without sorting it.
Bus defaultBus() {
    Bus bus;
    Device cd;
    cd.address = {0, 0, 0};
    cd.product = "CD-RW WRITER";
    cd.reads = {Kind::CDROM};
    cd.writes = {Kind::CDR, Kind::CDRW};
    cd.speed = 24;
    cd.medium = Medium::blankOf(Kind::CDR);

    Device dvd;
    dvd.address = {0, 1, 0};
    dvd.product = "DVD+RW WRITER";
    dvd.reads = {Kind::CDROM, Kind::DVDROM};
    dvd.writes = {Kind::CDR, Kind::CDRW, Kind::DVDPlusRW, Kind::DVDPlusR};
    dvd.speed = 16;

    Device reader;
    reader.address = {1, 0, 0};
    reader.product = "DVD-ROM DRIVE";
    reader.reads = {Kind::CDR, Kind::CDRW, Kind::CDROM, Kind::DVDPlusRW, Kind::DVDPlusR,
                    Kind::DVDROM};
    reader.speed = 0;

    bus.devices = {cd, dvd, reader};
    return bus;
}

// ---- the files ----------------------------------------------------------------

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Returns a list of pairs rather than a map because the order of the lines matters to parseDevice.
// Keys are trimmed but values are kept exactly as written; blank lines, '#' lines and lines
// without '=' are dropped.
Fields parseFields(const std::string& text) {
    Fields fields;
    for (const std::string& raw : split(text, '\n')) {
        if (raw.empty() || raw[0] == '#') continue;
        size_t eq = raw.find('=');
        if (eq == std::string::npos) continue;
        fields.emplace_back(trim(raw.substr(0, eq)), raw.substr(eq + 1));
    }
    return fields;
}

bool yes(const std::string& value) { return value == "yes" || value == "1" || value == "true"; }

// Throws rather than falling back, so a damaged state file stops the tool instead of being read as
// some other state; the key serves only the message.
long number(const std::string& value, const std::string& key) {
    long n;
    if (!parseNumber(value, n)) throw Error("bad number in " + key + "=" + value);
    return n;
}

// Two sessions look like "1:data:0:1000 2:data:12400:500": session, type, first block and length,
// with a space between tracks. A blank medium gives an empty text.
std::string tracksText(const std::vector<Track>& tracks) {
    std::string text;
    for (const Track& t : tracks) {
        if (!text.empty()) text += ' ';
        text += format("%d:%s:%ld:%ld", t.session, t.audio ? "audio" : "data", t.start, t.blocks);
    }
    return text;
}

// Needs exactly four parts per track and throws otherwise. A type other than "audio" is read as
// data.
std::vector<Track> parseTracks(const std::string& text) {
    std::vector<Track> tracks;
    for (const std::string& word : splitWords(text)) {
        std::vector<std::string> parts = split(word, ':');
        if (parts.size() != 4) throw Error("bad track " + word);
        Track track;
        track.session = static_cast<int>(number(parts[0], "tracks"));
        track.audio = parts[1] == "audio";
        track.start = number(parts[2], "tracks");
        track.blocks = number(parts[3], "tracks");
        tracks.push_back(track);
    }
    return tracks;
}

// The medium line has to come before the capacity, manufacturer, closed, formatted and tracks
// lines, because parseDevice starts a fresh medium there and would throw away whatever it had read
// of them.
std::string deviceText(const Device& d) {
    const Medium& m = d.medium;
    std::string text;
    text += "address=" + d.address.text() + "\n";
    text += "vendor=" + d.vendor + "\n";
    text += "product=" + d.product + "\n";
    text += "revision=" + d.revision + "\n";
    text += "type=" + d.type + "\n";
    text += "reads=" + kindList(d.reads) + "\n";
    text += "writes=" + kindList(d.writes) + "\n";
    text += format("speed=%d\n", d.speed);
    text += std::string("tray=") + (d.trayOpen ? "open" : "closed") + "\n";
    text += std::string("medium=") + kindName(m.kind) + "\n";
    // An empty drive gets no medium details; reading "medium" back restores their defaults.
    if (m.present()) {
        text += format("capacity=%ld\n", m.capacity);
        text += format("manufacturer=%d\n", m.manufacturer);
        text += std::string("closed=") + (m.closed ? "yes" : "no") + "\n";
        text += std::string("formatted=") + (m.formatted ? "yes" : "no") + "\n";
        text += "tracks=" + tracksText(m.tracks) + "\n";
    }
    text += "stack=" + kindList(d.stack) + "\n";
    return text;
}

// Starts from a default Device, so a missing key keeps its default and an unknown key is ignored.
// Bad addresses, numbers, kinds and tracks throw.
Device parseDevice(const std::string& text) {
    Device d;
    for (const auto& [key, value] : parseFields(text)) {
        if (key == "address") {
            if (!Address::parse(value, d.address)) throw Error("bad address " + value);
        } else if (key == "vendor") {
            d.vendor = value;
        } else if (key == "product") {
            d.product = value;
        } else if (key == "revision") {
            d.revision = value;
        } else if (key == "type") {
            d.type = value;
        } else if (key == "reads") {
            d.reads = parseKindList(value);
        } else if (key == "writes") {
            d.writes = parseKindList(value);
        } else if (key == "speed") {
            d.speed = static_cast<int>(number(value, key));
        } else if (key == "tray") {
            d.trayOpen = value == "open";
        } else if (key == "medium") {
            // The medium's own keys follow this line; it starts from a blank one.
            Kind kind;
            if (!parseKind(value, kind)) throw Error("unknown medium kind: " + value);
            d.medium = Medium::blankOf(kind);
        } else if (key == "capacity") {
            d.medium.capacity = number(value, key);
        } else if (key == "manufacturer") {
            d.medium.manufacturer = static_cast<int>(number(value, key));
        } else if (key == "closed") {
            d.medium.closed = yes(value);
        } else if (key == "formatted") {
            d.medium.formatted = yes(value);
        } else if (key == "tracks") {
            d.medium.tracks = parseTracks(value);
        } else if (key == "stack") {
            d.stack = parseKindList(value);
        }
    }
    return d;
}

}  // namespace

namespace {
// lstat does not follow a symbolic link, so a link to a directory is refused even when its target
// belongs to this user.
bool ownDirectory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}
}  // namespace

std::string State::defaultDir() {
    const char* dir = getenv("LYRSIM_DIR");
    // A directory given by name must be there: a mistyped name would
    // otherwise make a new, default bus that nobody else looks at.
    if (dir != nullptr && *dir != '\0') {
        if (!isDirectory(dir))
            throw Error(std::string("the state directory ") + dir + " (LYRSIM_DIR) does not exist");
        return dir;
    }
    // A runtime directory handed down from another user (a server that
    // changed its user) is not ours to write in.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0' && ownDirectory(runtime))
        return std::string(runtime) + "/lyrsim";
    return format("/tmp/lyrsim-%d", static_cast<int>(::geteuid()));
}

State::State(std::string dir) : dir_(std::move(dir)) {
    // The directory is created before the ownership test below, which would otherwise fail on the
    // first run.
    makeDirs(dir_);
    // The shared /tmp default must not be a directory someone else planted.
    if (startsWith(dir_, "/tmp/lyrsim-") && getenv("LYRSIM_DIR") == nullptr && !ownDirectory(dir_))
        throw Error(dir_ + " is not a directory of this user; set LYRSIM_DIR");
}

// For address 0,1,0 this gives "drive-0.1.0" in the state directory. isDeviceFile recognises these
// names by their prefix and dots, so the two must agree.
std::string State::devicePath(const Address& a) const {
    return format("%s/drive-%d.%d.%d", dir_.c_str(), a.bus, a.target, a.lun);
}

std::string State::imagePath(const Device& device) const {
    return devicePath(device.address) + ".img";
}

namespace {

// Holds a flock on DIR/lock for its lifetime.
class Lock {
public:
    // The lock goes with the open file, so a second Lock taken in the same process while an
    // exclusive one is held waits for itself. Callbacks of update and locked must therefore not
    // call read, update, locked or reset.
    Lock(const std::string& dir, int how) : fd_(openFile(dir + "/lock", O_RDWR | O_CREAT, 0644)) {
        while (::flock(fd_.get(), how) != 0) {
            // A signal may interrupt the wait, in which case the lock is simply asked for again.
            if (errno != EINTR) throw Error(format("cannot lock %s/lock: %s", dir.c_str(), strerror(errno)));
        }
    }

private:
    Fd fd_;
};

// Leaves files alone whose text is already right. A missing file is written even for empty text.
void writeIfChanged(const std::string& path, const std::string& text) {
    if (!exists(path) || readFile(path) != text) writeFileAtomic(path, text);
}

// Picks the drive descriptions out of the directory and passes over the images and the temporary
// files of an atomic write, which share the prefix.
bool isDeviceFile(const std::string& name) {
    return startsWith(name, "drive-") && name.find('.') != std::string::npos &&
           !endsWith(name, ".img") && name.find(".tmp.") == std::string::npos;
}

}  // namespace

// Takes no lock itself; the caller must hold one. The image action list is not stored, so it
// starts out empty on every load.
Bus State::load() const {
    std::string busPath = dir_ + "/bus";
    // The bus file marks a state that has been stored. Without it, drive and fault files are not
    // even looked at.
    if (!exists(busPath)) return defaultBus();
    Bus bus;
    for (const auto& [key, value] : parseFields(readFile(busPath))) {
        if (key == "pace") bus.pace = value;
        if (key == "flavour") bus.flavour = value;
    }
    for (const std::string& name : listDir(dir_))
        if (isDeviceFile(name)) bus.devices.push_back(parseDevice(readFile(dir_ + "/" + name)));
    bus.sort();
    std::string faultsPath = dir_ + "/faults";
    if (exists(faultsPath)) {
        for (const std::string& line : split(readFile(faultsPath), '\n'))
            if (!trim(line).empty() && line[0] != '#') bus.faults.push_back(Fault::parse(line));
    }
    return bus;
}

// Needs the exclusive lock. Images come first: a failed move throws before any description has
// been written, though image actions already carried out are not undone.
void State::store(const Bus& bus) const {
    for (const ImageAction& action : bus.imageActions) {
        std::string image = devicePath(action.address) + ".img";
        // The result of unlink is ignored because a drive without an image is an ordinary case.
        if (action.source.empty()) {
            ::unlink(image.c_str());
        } else if (::rename(action.source.c_str(), image.c_str()) != 0) {
            throw Error(format("cannot move %s to %s: %s", action.source.c_str(), image.c_str(),
                               strerror(errno)));
        }
    }
    std::vector<std::string> kept;
    for (const Device& device : bus.devices) {
        std::string path = devicePath(device.address);
        kept.push_back(baseName(path));
        writeIfChanged(path, deviceText(device));
    }
    // Drives that have left the bus, or moved to another address, lose their old description and
    // the image beside it. Only descriptions are listed by isDeviceFile, so each image is removed
    // along with its own.
    for (const std::string& name : listDir(dir_)) {
        if (!isDeviceFile(name) || std::find(kept.begin(), kept.end(), name) != kept.end())
            continue;
        ::unlink((dir_ + "/" + name).c_str());
        ::unlink((dir_ + "/" + name + ".img").c_str());
    }
    std::string faults;
    for (const Fault& fault : bus.faults) faults += fault.text() + "\n";
    writeIfChanged(dir_ + "/faults", faults);
    // Written last: on a first store load keeps returning the default bus until this file exists,
    // and so does not pick up an incomplete set of drives.
    writeIfChanged(dir_ + "/bus", "pace=" + bus.pace + "\nflavour=" + bus.flavour + "\n");
}

Bus State::read() const {
    Lock lock(dir_, LOCK_SH);
    return load();
}

// If change throws, store is not reached and unwinding releases the lock. Pointers to devices
// obtained inside change are useless afterwards, as the Bus is local to this call.
void State::update(const std::function<void(Bus&)>& change) const {
    Lock lock(dir_, LOCK_EX);
    Bus bus = load();
    change(bus);
    bus.sort();
    store(bus);
}

void State::locked(const std::function<void()>& work) const {
    Lock lock(dir_, LOCK_EX);
    work();
}

void State::reset() const {
    Lock lock(dir_, LOCK_EX);
    for (const std::string& name : listDir(dir_)) {
        // The lock file must survive: if it were removed, another tool would create and lock a new
        // file of that name while this one still held the old.
        if (name == "lock") continue;
        std::string path = dir_ + "/" + name;
        if (isDirectory(path)) {
            // Goes one level deep, which is enough for a directory holding plain files only.
            for (const std::string& inner : listDir(path)) ::unlink((path + "/" + inner).c_str());
            ::rmdir(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
    }
}

// Uses shell quoting. Inside single quotes only the quote itself is special, so it is written by
// closing, adding an escaped quote and reopening: it's becomes 'it'\''s'. An empty argument
// becomes '' so that it stays visible.
std::string quoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t'\"\\") == std::string::npos) return arg;
    std::string quoted = "'";
    for (char c : arg) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

void State::logCall(const std::string& tool, const std::vector<std::string>& args) const {
    std::string line = tool;
    for (const std::string& arg : args) line += " " + quoteArgument(arg);
    line += "\n";
    // Appending without the state lock is enough here: O_APPEND places each write at the current
    // end of the file, so tools logging at once do not overwrite each other.
    Fd fd = openFile(callsPath(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    writeAll(fd.get(), line.data(), line.size());
}

}  // namespace lyrsim

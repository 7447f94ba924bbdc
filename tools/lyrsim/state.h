// The state of the simulated SCSI bus: the devices with their trays, media,
// stacks of blank media and image files, the injected faults and the pace.
// It lives in one directory (LYRSIM_DIR); every change is a read-modify-write
// under an exclusive flock on DIR/lock, and every file is replaced atomically
// (written beside and renamed), so tools running at once never see half a
// state and never lose each other's changes.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "media.h"

namespace lyrsim {

// A SCSI address bus,target,lun.
struct Address {
    int bus = 0;
    int target = 0;
    int lun = 0;

    std::string text() const;  // "0,1,0"
    // Accepts "b,t,l" and "b,t" (lun 0); false for anything else.
    static bool parse(std::string_view text, Address& address);
    auto operator<=>(const Address&) const = default;
};

// One track on a medium. Data tracks count blocks of 2048 bytes, audio
// tracks sectors of 2352 bytes.
struct Track {
    int session = 1;  // sessions count from 1
    bool audio = false;
    long start = 0;   // first block
    long blocks = 0;
};

// The medium in a drive (kind None: the drive is empty).
struct Medium {
    Kind kind = Kind::None;
    long capacity = 0;      // blocks
    int manufacturer = -1;  // ATIP manufacturer index; -1 for media without ATIP
    bool closed = false;    // no further session can be written
    bool formatted = true;  // DVD+RW: a new one is not formatted yet
    std::vector<Track> tracks;

    bool present() const { return kind != Kind::None; }
    bool blank() const { return tracks.empty(); }
    int sessions() const { return tracks.empty() ? 0 : tracks.back().session; }
    // First block of the last session's first track; 0 on a blank medium.
    long lastSessionStart() const;
    // First block after the last track.
    long endBlock() const;
    // Where the next session starts: after the lead-out and the next lead-in
    // of a CD (11400 blocks behind the first session, 6900 behind later ones),
    // on the next 16-block boundary of a DVD; 0 on a blank medium.
    long nextWritable() const;
    // Capacity left from nextWritable() on, at least 0.
    long freeBlocks() const;
    // A new blank medium of the kind with its usual capacity and manufacturer.
    static Medium blankOf(Kind kind);
};

// One drive on the bus. Its raw device name is /dev/scdN, N its place in the
// -scanbus order (sorted by address).
struct Device {
    Address address;
    std::string vendor = "LYRSIM";
    std::string product;
    std::string revision = "1.0";
    std::string type = "CD-ROM";  // the -scanbus kind: CD-ROM or WORM
    std::vector<Kind> reads;
    std::vector<Kind> writes;
    int speed = 24;  // highest write speed
    bool trayOpen = false;
    Medium medium;
    std::vector<Kind> stack;  // blank media the drive takes in by itself

    bool canRead(Kind kind) const;
    bool canWrite(Kind kind) const;
    bool isWriter() const { return !writes.empty(); }
};

// An injected fault. It fires in the tools named by `tool` ("*": every tool
// that has the fault) on the device `device` (an address, "*": any) and then
// counts down `times` (-1: always).
struct Fault {
    std::string kind;
    std::string device = "*";
    std::string tool = "*";
    int times = 1;
    std::map<std::string, std::string> args;

    std::string arg(const std::string& name, const std::string& fallback = "") const;
    long number(const std::string& name, long fallback) const;
    std::string text() const;  // one line of the faults file
    static Fault parse(std::string_view line);
};

// What is done to an image file when the state is stored: removed (source
// empty) or replaced by the file `source`.
struct ImageAction {
    Address address;
    std::string source;
};

struct Bus {
    std::string pace = "fast";  // fast, real, or a factor on real time
    std::string flavour = "classic";
    std::vector<Device> devices;  // in -scanbus order
    std::vector<Fault> faults;
    std::vector<ImageAction> imageActions;  // carried out by State::update

    // A device by "scdN", "/dev/scdN", "N" or its address; null when there is none.
    Device* find(std::string_view name);
    const Device* find(std::string_view name) const;
    // Position of the device in the bus, the N of /dev/scdN.
    int indexOf(const Device& device) const;
    std::string rawName(const Device& device) const;
    // Puts the devices into address order.
    void sort();

    // Takes the first fault of the kind that applies to the tool and device,
    // counting it down; false when none applies. A fault given an operation
    // (op=) applies only to a run of that operation.
    bool takeFault(std::string_view kind, std::string_view tool, const Device* device,
                   Fault* taken = nullptr, std::string_view operation = {});

    // Replaces the medium (tray closed); its old data goes.
    void insert(Device& device, Medium medium);
    // When the tray is open and the device has a stack: takes the medium on the
    // tray away, takes in the first medium of the stack and closes the tray.
    // Returns true when it did.
    bool autoload(Device& device);
};

// The default bus: writer 0,0,0 (CD-RW writer with a blank CD-R), writer
// 0,1,0 (DVD+RW writer, empty), reader 1,0,0 (DVD-ROM drive, empty).
Bus defaultBus();

class State {
public:
    // LYRSIM_DIR, else $XDG_RUNTIME_DIR/lyrsim when that directory exists,
    // else /tmp/lyrsim-UID.
    static std::string defaultDir();
    // Uses (and creates) the directory.
    explicit State(std::string dir);

    const std::string& dir() const { return dir_; }
    std::string imagePath(const Device& device) const;
    std::string mailDir() const { return dir_ + "/mail"; }
    std::string callsPath() const { return dir_ + "/calls"; }

    // A consistent copy of the state (under a shared lock).
    Bus read() const;
    // Reads, lets change() modify, stores; all under the exclusive lock.
    // Exceptions of change() leave the state as it was.
    void update(const std::function<void(Bus&)>& change) const;
    // Runs work under the exclusive lock without reading the state (mail numbering).
    void locked(const std::function<void()>& work) const;
    // Removes every file but the lock: the next read gives the default bus.
    void reset() const;
    // Appends one line to the call log: the tool and its arguments.
    void logCall(const std::string& tool, const std::vector<std::string>& args) const;

private:
    Bus load() const;
    void store(const Bus& bus) const;
    std::string devicePath(const Address& address) const;

    std::string dir_;
};

// Quotes an argument for the call log and the show output when it holds
// blanks or quotes.
std::string quoteArgument(const std::string& arg);

}  // namespace lyrsim

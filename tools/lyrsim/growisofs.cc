// growisofs-dummy: writes a DVD+RW or DVD+R session. For a data session it
// runs the real mkisofs with the given options (and, when it appends, with
// "-C 16,NEXT -M /dev/fd/3" on the drive's image, as growisofs does) and puts
// the output into the drive's image; "-Z device=image" writes an image file.
// On a DVD+RW an appended session's volume descriptors are copied to block
// 16, so the whole image reads as one grown file system.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tool.h"

namespace lyrsim {

namespace {

constexpr int kExitFailure = 1;

// What the command line asks for. An empty image means that mkisofs makes the session, and speed 0
// means the drive's own speed.
struct Options {
    bool append = false;  // -M
    std::string device;
    std::string image;  // the part after "=" of -Z device=image
    bool force = false, dryRun = false;
    int speed = 0;
    std::vector<std::string> mkisofs;
};

[[noreturn]] void usage(const Forms& forms) {
    warn(forms.growFailure("no -Z or -M device given"));
    warn("- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] -[ZM] /dev/dvd <mkisofs options>");
    warn("         for <mkisofs options> see 'mkisofs -help'");
    throw Exit{kExitFailure};
}

// Only the first -Z or -M is taken as the device option; a later one falls through to the mkisofs
// list like other arguments not known here, in their order.
Options parse(const Forms& forms, const std::vector<std::string>& args) {
    Options o;
    bool haveDevice = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!haveDevice && (startsWith(arg, "-Z") || startsWith(arg, "-M"))) {
            o.append = arg[1] == 'M';
            // "-Z/dev/dvd" and "-Z /dev/dvd" give the same spec; in the second form ++i uses up
            // the next argument, so that it does not reach mkisofs.
            std::string spec = arg.size() > 2 ? arg.substr(2) : (i + 1 < args.size() ? args[++i] : "");
            if (spec.empty()) usage(forms);
            size_t eq = spec.find('=');
            // Without "=" eq is npos and the whole spec is the device; "/dev/dvd=a.iso" splits
            // into "/dev/dvd" and "a.iso".
            o.device = spec.substr(0, eq);
            if (eq != std::string::npos) o.image = spec.substr(eq + 1);
            haveDevice = true;
        } else if (arg == "-force") {
            o.force = true;
        } else if (arg == "-dry-run") {
            o.dryRun = true;
        } else if (startsWith(arg, "-speed=")) {
            long n = 0;
            if (parseNumber(arg.substr(7), n)) o.speed = static_cast<int>(n);
        } else if (arg == "-dvd-compat" || arg == "-overburn" || startsWith(arg, "-use-the-force-luke")) {
        } else {
            o.mkisofs.push_back(arg);
        }
    }
    if (!haveDevice) usage(forms);
    return o;
}

// Where the new session goes and what mkisofs is told.
struct Plan {
    // A copy taken inside the state update. Later changes of the bus do not show in it, so
    // finish() looks the drive up again.
    Device device;
    std::string image;  // the drive's image file
    bool append = false;
    long last = 0;  // -C first number
    long next = 0;  // first block of the new session
    bool preformat = false;
    // Megabytes of 2^20 bytes that are still written before the simulated write error; -1 means no
    // error.
    long writeErrorMB = -1;
    long slowMs = 0;
};

// One run of the tool: plan() checks the drive and fixes the start block, copy() moves the data,
// and finish() records the track. A run that fails before finish() adds no track to the drive's
// state.
class Growisofs {
public:
    Growisofs(Tool& tool, Options options) : tool_(tool), forms_(tool.forms), o_(std::move(options)) {}
    int run();

private:
    Plan plan();
    [[noreturn]] void refuse(const std::string& text);
    std::string commandText(const std::vector<std::string>& argv) const;
    // Copies `head` and then everything from `in` into the image (unless a
    // dry run), with progress lines; false when the write failed (a
    // write-error fault, or no room left on the medium).
    bool copy(std::string_view head, int in, const Plan& plan, long long total, long long& written);
    void growDescriptors(const Plan& plan, long blocks);
    void finish(const Plan& plan, long blocks);

    Tool& tool_;
    const Forms& forms_;
    Options o_;
};

void Growisofs::refuse(const std::string& text) {
    warn(forms_.growFailure(text));
    throw Exit{kExitFailure};
}

Plan Growisofs::plan() {
    Bus bus = tool_.state.read();
    const Device* found = bus.find(o_.device);
    // The name must be a /dev/ path even when find() knows the drive by another name, such as the
    // address text that finish() uses.
    if (found == nullptr || !startsWith(o_.device, "/dev/")) {
        warn(forms_.growUnableToOpen(o_.device, "No such file or directory"));
        throw Exit{kExitFailure};
    }
    tool_.hangIfAsked(found);
    Plan p;
    Readiness state = Readiness::Ready;
    // The drive is looked up again because it may have gone since the read above. Readiness,
    // faults and the formatted flag are settled in this one update.
    tool_.state.update([&](Bus& current) {
        Device* d = current.find(o_.device);
        if (d == nullptr) throw Error("the device went away");
        state = readiness(current, *d, tool_.name, false);
        Fault fault;
        if (current.takeFault("write-error", tool_.name, d, &fault)) p.writeErrorMB = fault.number("at", 1);
        if (current.takeFault("slow", tool_.name, d, &fault)) p.slowMs = fault.number("ms", 200);
        // A new DVD+RW is marked formatted here, so the next run does not preformat it again; a
        // dry run leaves the mark alone.
        if (state == Readiness::Ready && d->medium.kind == Kind::DVDPlusRW && !d->medium.formatted &&
            !o_.dryRun) {
            p.preformat = true;
            d->medium.formatted = true;
        }
        p.device = *d;
    });
    const Medium& medium = p.device.medium;
    p.image = tool_.state.imagePath(p.device);
    if (state == Readiness::NoMediumTrayClosed || state == Readiness::NoMediumTrayOpen) {
        warn(forms_.growUnableToOpen(o_.device, "No medium found"));
        throw Exit{kExitFailure};
    }
    bool dvd = medium.kind == Kind::DVDPlusRW || medium.kind == Kind::DVDPlusR;
    if (state != Readiness::Ready || !dvd || !p.device.canWrite(medium.kind))
        refuse(format("%s: media is not recognized as recordable DVD: %X", o_.device.c_str(),
                      kindInfo(medium.kind).profile));
    // A DVD+R cannot be overwritten, so -Z needs a blank disc. With -M a blank disc simply gets
    // its first session at block 0, and append stays false.
    if (medium.kind == Kind::DVDPlusR) {
        if (medium.closed) refuse(o_.device + ": media is not appendable");
        if (!o_.append && !medium.blank())
            refuse(o_.device + ": DVD+R is not blank, use -M to append");
        p.append = o_.append && !medium.blank();
        p.last = medium.lastSessionStart();
        p.next = p.append ? medium.nextWritable() : 0;
    } else {
        // On a DVD+RW the end of the old data comes from the file system in the image, not from
        // the track list. With -M and no volume found, the session starts afresh at block 0.
        long blocks = o_.append ? isoVolumeBlocks(p.image, 0) : -1;
        p.append = blocks > 0;
        p.last = 16;
        // Rounds up to a multiple of 16 blocks, the 32k unit of the seek= value shown: 1000 blocks
        // give 1008, and 1008 stays 1008.
        p.next = p.append ? (blocks + 15) / 16 * 16 : 0;
    }
    return p;
}

// For display only: arguments with spaces are not quoted, and the child is started from argv
// itself.
std::string Growisofs::commandText(const std::vector<std::string>& argv) const {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// `written` is both the count for the caller and the write offset behind block plan.next. `total`
// only serves the progress lines and does not limit the copy.
bool Growisofs::copy(std::string_view head, int in, const Plan& plan, long long total,
                     long long& written) {
    Fd out;
    // In a dry run `out` stays invalid, but the input is still read to its end at the drive's
    // pace.
    if (!o_.dryRun) out = openFile(plan.image, O_WRONLY | O_CREAT, 0644);
    int speed = o_.speed > 0 ? std::min(o_.speed, plan.device.speed) : plan.device.speed;
    // A requested speed can lower the drive's speed but not raise it; speed 4 gives 5540000 bytes
    // per second. The lower bound of 1 keeps the divisor from being zero.
    const double bytesPerSecond = std::max(speed, 1) * 1385000.0;
    const long long step = std::max<long long>(total / 20, 32768);
    const long long room = (plan.device.medium.capacity - plan.next) * 2048LL;
    std::vector<char> buffer(32768);
    long long shown = 0;
    say(forms_.growProgress(0, total, 0, 0));
    for (;;) {
        const char* data = buffer.data();
        ssize_t got;
        // The bytes the caller has already taken from the pipe go first, in one piece; emptying
        // `head` turns the later rounds to `in`.
        if (!head.empty()) {
            data = head.data();
            got = static_cast<ssize_t>(head.size());
            head = {};
        } else {
            got = readFull(in, buffer.data(), buffer.size());
        }
        if (got <= 0) break;
        // Data that ends exactly on the limit still passes. With a limit of 1 MB and 1017856 bytes
        // written, a block of 32768 is split: 30720 bytes are written and the error names block
        // plan.next + 512.
        bool failing = plan.writeErrorMB >= 0 && written + got > plan.writeErrorMB << 20;
        if (failing || written + got > room) {
            // The part before the failing block still reaches the medium.
            long long part = std::min<long long>(got, (failing ? plan.writeErrorMB << 20 : room) - written);
            if (out.valid() && part > 0)
                pwriteAll(out.get(), data, static_cast<size_t>(part), plan.next * 2048LL + written);
            written += std::max(0LL, part);
            warn(forms_.growWriteError(plan.next + static_cast<long>(written / 2048)));
            warn(forms_.growFailure("write failed: Input/output error"));
            return false;
        }
        // Trouble with the image file itself ends the run through refuse(), while the simulated
        // medium errors above return false.
        if (out.valid() &&
            !pwriteAll(out.get(), data, static_cast<size_t>(got), plan.next * 2048LL + written))
            refuse("write failed: cannot write the image of the simulated disc");
        written += got;
        tool_.pacer.wait(static_cast<double>(got) / bytesPerSecond);
        if (written - shown >= step) {
            shown = written;
            double left = static_cast<double>(std::max(0LL, total - written)) / bytesPerSecond;
            // The stream can be longer than the announced total, so the larger number is shown and
            // progress does not pass 100 percent.
            say(forms_.growProgress(written, std::max(total, written), speed, static_cast<long>(left)));
            if (plan.slowMs > 0) sleepSeconds(static_cast<double>(plan.slowMs) / 1000);
        }
    }
    // The last part is often shorter than a step, so the end gets its own line unless the loop has
    // just shown it.
    if (shown != written) say(forms_.growProgress(written, std::max(total, written), speed, 0));
    return true;
}

// Copies the new session's volume descriptors from block plan.next + 16 onwards to blocks 16 to 31
// at most. It stops at a short read, at a block without the "CD001" mark, or after the terminator
// (type 255), which is copied too.
void Growisofs::growDescriptors(const Plan& plan, long blocks) {
    Fd fd = openFile(plan.image, O_RDWR);
    for (long i = 0; i < 16; ++i) {
        char block[2048];
        if (::pread(fd.get(), block, sizeof block, (plan.next + 16 + i) * 2048L) != 2048) break;
        if (memcmp(block + 1, "CD001", 5) != 0) break;
        unsigned char type = static_cast<unsigned char>(block[0]);
        if (type == 1 || type == 2) {
            // The volume must span old and new data, so its size is counted from block 0: a
            // session of 500 blocks at 1008 gives 1508.
            uint32_t size = static_cast<uint32_t>(plan.next + blocks);
            for (int b = 0; b < 4; ++b) {
                // ISO 9660 stores the size twice, little-endian in bytes 80 to 83 and big-endian
                // in 84 to 87; 1508 becomes E4 05 00 00 00 00 05 E4.
                block[80 + b] = static_cast<char>(size >> (8 * b) & 0xff);
                block[87 - b] = static_cast<char>(size >> (8 * b) & 0xff);
            }
        }
        pwriteAll(fd.get(), block, sizeof block, (16 + i) * 2048L);
        if (type == 255) break;
    }
}

void Growisofs::finish(const Plan& plan, long blocks) {
    say(forms_.growSummary(blocks, 4.0));
    say(forms_.growDevice(o_.device, "flushing cache"));
    if (plan.device.medium.kind == Kind::DVDPlusRW) {
        say(forms_.growDevice(o_.device, "stopping de-icing"));
        say(forms_.growDevice(o_.device, "writing lead-out"));
    } else {
        say(forms_.growDevice(o_.device, "closing track"));
        say(forms_.growDevice(o_.device, "closing session"));
    }
    // A dry run prints the closing messages but changes neither the image nor the drive's state.
    if (o_.dryRun) return;
    if (plan.append && plan.device.medium.kind == Kind::DVDPlusRW) growDescriptors(plan, blocks);
    tool_.state.update([&](Bus& bus) {
        Device* d = bus.find(plan.device.address.text());
        if (d == nullptr) return;
        Medium& m = d->medium;
        // A fresh session replaces the old tracks. The image is cut to the new length, so that the
        // tail of a longer earlier session does not remain behind it.
        if (!plan.append) {
            m.tracks.clear();
            if (::truncate(plan.image.c_str(), blocks * 2048L) != 0) {
            }
        }
        m.tracks.push_back({m.sessions() + 1, false, plan.next, blocks});
    });
}

int Growisofs::run() {
    Plan p = plan();
    if (p.preformat) say(forms_.growPreformatting(o_.device));
    // Only a warning: the old file system is overwritten all the same. -force silences it.
    if (!o_.append && !o_.force && !p.device.medium.blank() && o_.image.empty())
        warn(forms_.growCarriesIsofs(o_.device));
    long long written = 0;
    if (!o_.image.empty()) {
        Fd in = openFile(o_.image, O_RDONLY);
        long free = p.device.medium.capacity - p.next;
        // A partial last block counts as a whole one: 4097 bytes need 3 blocks. The check comes
        // before copy() touches the image.
        if ((fileSize(o_.image) + 2047) / 2048 > free)
            refuse(format("%s: %ld blocks are free, %lld to be written!", o_.device.c_str(), free,
                          static_cast<long long>((fileSize(o_.image) + 2047) / 2048)));
        say(forms_.growExecuting(format("builtin_dd if=%s of=%s obs=32k seek=%ld", o_.image.c_str(),
                                        o_.device.c_str(), p.next / 16)));
        say(forms_.growWriteSpeed(o_.device, 4.1));
        if (!copy({}, in.get(), p, fileSize(o_.image), written)) return kExitFailure;
    } else {
        std::vector<std::string> argv = {"mkisofs"};
        if (p.append) argv.insert(argv.end(), {"-C", format("%ld,%ld", p.last, p.next), "-M", "/dev/fd/3"});
        argv.insert(argv.end(), o_.mkisofs.begin(), o_.mkisofs.end());
        // Printed while argv[0] is still plain "mkisofs"; the path of the real program is put in
        // afterwards.
        say(forms_.growExecuting(commandText(argv) +
                                 format(" | builtin_dd of=%s obs=32k seek=%ld", o_.device.c_str(), p.next / 16)));
        argv[0] = realMkisofs(programDir(nullptr));  // the tool's own folder is skipped
        int pipeFds[2];
        // With O_CLOEXEC the child keeps just the descriptors that `moves` places at 1 and 3. A
        // stray copy of the read end would keep the pipe open after this side has closed it.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) refuse("cannot create a pipe");
        Fd readHold(pipeFds[0]), writeEnd(pipeFds[1]);
        Fd previous;
        std::vector<std::pair<int, int>> moves = {{writeEnd.get(), 1}};
        if (p.append) {
            previous = openFile(p.image, O_RDONLY);
            moves.push_back({previous.get(), 3});
        }
        Child mkisofs(argv, moves);
        // Declared after the child, so that leaving early closes the pipe
        // before the child is waited for and a writing mkisofs ends.
        Fd readEnd = std::move(readHold);
        // The child must hold the last write end, or reading would not see the end of the stream
        // when mkisofs exits.
        writeEnd.reset();
        previous.reset();
        // The volume descriptors at the start of the stream tell the session's size.
        std::vector<char> head(17 * 2048);
        ssize_t got = readFull(readEnd.get(), head.data(), head.size());
        long long total = got == static_cast<ssize_t>(head.size())
                              ? isoVolumeBlocks(head.data() + 16 * 2048) * 2048LL
                              : std::max<ssize_t>(got, 0);
        long free = p.device.medium.capacity - p.next;
        if (total / 2048 > free)
            refuse(format("%s: %ld blocks are free, %lld to be written!", o_.device.c_str(), free,
                          total / 2048));
        say(forms_.growWriteSpeed(o_.device, 4.1));
        bool ok = copy(std::string_view(head.data(), static_cast<size_t>(std::max<ssize_t>(got, 0))),
                       readEnd.get(), p, total, written);
        // Must come before the wait: after a failed copy mkisofs may be blocked on a full pipe,
        // and closing this end lets it finish.
        readEnd.reset();
        int status = mkisofs.wait();
        // A write error is reported ahead of the child's status, because closing the pipe early
        // can make mkisofs fail as well.
        if (!ok) return kExitFailure;
        if (status != 0) refuse(format("mkisofs has failed: %d", status));
    }
    finish(p, static_cast<long>((written + 2047) / 2048));
    return 0;
}

}  // namespace

// The command line is parsed first, so a usage error ends the run before the drive's state is
// read.
int growisofsMain(Tool& tool, const std::vector<std::string>& args) {
    Growisofs growisofs(tool, parse(tool.forms, args));
    return growisofs.run();
}

}  // namespace lyrsim

// cdrdao-dummy: the copy of a disc from a simulated reader to a simulated
// writer ("cdrdao copy ... --source-device R --device W"), printing the
// source's track table ("1 DATA 4 ...") and "Wrote N of M MB" progress. The
// copy is written disc-at-once and closes the medium.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "tool.h"

namespace lyrsim {

namespace {

constexpr int kExitFailure = 1;
constexpr long long kMiB = 1 << 20;

// Filled by cdrdaoMain. An empty source means the same device as the writer, and a speed of 0
// means the writer's own speed.
struct Options {
    std::string source;
    std::string device = "0,0,0";
    bool simulate = false;
    bool noPause = false;
    bool eject = false;
    int speed = 0;
};

// Serves one command: run() checks the devices and records the result, and copyData moves the
// bytes between the image files.
class Cdrdao {
public:
    Cdrdao(Tool& tool, Options options) : tool_(tool), forms_(tool.forms), o_(std::move(options)) {}
    int run();

private:
    [[noreturn]] void error(const std::string& text);
    void copyData(const Device& from, const Device& to, long writeErrorMB);

    Tool& tool_;
    const Forms& forms_;
    Options o_;
};

// Prints the message and leaves by throwing Exit, so callers need no return after it.
void Cdrdao::error(const std::string& text) {
    warn(forms_.cdrdaoError(text));
    throw Exit{kExitFailure};
}

int Cdrdao::run() {
    for (const std::string& line : forms_.cdrdaoBanner()) say(line);
    if (o_.source.empty()) o_.source = o_.device;
    Bus bus = tool_.state.read();
    const Device* writer = bus.find(o_.device);
    // Both devices are checked against one snapshot, the source first, before anything is changed.
    for (const std::string& dev : {o_.source, o_.device}) {
        if (bus.find(dev) != nullptr) continue;
        for (const std::string& line : forms_.cdrdaoCannotOpen(dev)) warn(line);
        error("Cannot setup device " + dev + ".");
    }
    tool_.hangIfAsked(writer);
    Device from, to;
    Readiness sourceState = Readiness::Ready, writerState = Readiness::Ready;
    long writeErrorMB = -1;
    // Readiness, the pending fault and copies of both devices are taken in one update, so they
    // belong together. The devices are looked up again because they may have gone since the
    // snapshot. The long copy then works on from and to without holding the state.
    tool_.state.update([&](Bus& current) {
        Device* s = current.find(o_.source);
        Device* w = current.find(o_.device);
        if (s == nullptr || w == nullptr) throw Error("a device went away");
        sourceState = readiness(current, *s, tool_.name, false);
        writerState = readiness(current, *w, tool_.name, false);
        Fault fault;
        // writeErrorMB stays -1 when no fault is pending, which switches off the check in
        // copyData.
        if (current.takeFault("write-error", tool_.name, w, &fault)) writeErrorMB = fault.number("at", 1);
        from = *s;
        to = *w;
    });
    say(forms_.cdrdaoDevice(o_.source, from));
    say(forms_.cdrdaoDriver());
    say("");
    say(forms_.cdrdaoDevice(o_.device, to));
    say(forms_.cdrdaoDriver());
    say("");
    // The states were collected earlier but are reported in order: the source before its medium is
    // looked at, the writer only after the track table.
    if (sourceState != Readiness::Ready) {
        warn(forms_.cdrdaoUnitNotReady());
        error("Unit not ready, giving up.");
    }
    if (from.medium.blank()) error("Cannot read disk toc.");
    // The request is capped by the writer: 52 on a writer of speed 24 gives 24, as does no
    // request. The result is at least 1.
    int speed = std::max(1, o_.speed > 0 ? std::min(o_.speed, to.speed) : to.speed);
    say(forms_.cdrdaoCopyStart(speed));
    say("");
    for (const std::string& line : forms_.cdrdaoTrackTable(from.medium)) say(line);
    if (writerState != Readiness::Ready) {
        warn(forms_.cdrdaoUnitNotReady());
        error("Unit not ready, giving up.");
    }
    const Medium& target = to.medium;
    // The medium must be writable by this device, open and blank, since the copy replaces the
    // whole image.
    if (!to.canWrite(target.kind) || target.closed || !target.blank())
        error("Medium in recorder is not empty or not recordable.");
    long blocks = from.medium.endBlock();
    // A source that exactly fills the target is accepted.
    if (blocks > target.capacity)
        error(format("Length of toc (%s, %ld blocks) exceeds capacity of CD-R (%s, %ld blocks).",
                     msf(blocks - 150).c_str(), blocks, msf(target.capacity - 150).c_str(),
                     target.capacity));
    say(forms_.cdrdaoStartWrite(speed, o_.simulate));
    for (const std::string& line : forms_.cdrdaoPause(!o_.noPause)) say(line);
    if (!o_.noPause) tool_.pacer.wait(10);
    copyData(from, to, writeErrorMB);
    for (const std::string& line : forms_.cdrdaoFinished(blocks)) say(line);
    // A simulated run ends here, with the writer's medium unchanged.
    if (o_.simulate) return 0;
    tool_.state.update([&](Bus& current) {
        // Looked up afresh, because the copy took time and `to` is only a copy; if the device has
        // gone, nothing is recorded.
        Device* w = current.find(to.address.text());
        if (w == nullptr) return;
        w->medium.tracks = from.medium.tracks;
        // The copy is written in one go, so tracks from later source sessions also end up in
        // session 1.
        for (Track& track : w->medium.tracks) track.session = 1;
        w->medium.closed = true;
        if (o_.eject) w->trayOpen = true;
    });
    return 0;
}

void Cdrdao::copyData(const Device& from, const Device& to, long writeErrorMB) {
    // The total is added up first because each progress line shows it.
    long long total = 0;
    for (const Track& track : from.medium.tracks)
        total += track.blocks * (track.audio ? 2352LL : 2048LL);
    const long totalMB = static_cast<long>(total >> 20);
    Fd in = openFile(tool_.state.imagePath(from), O_RDONLY);
    Fd out;
    // In a simulation `out` stays invalid and the target image is neither created nor truncated;
    // reading, pacing and progress go on as usual.
    if (!o_.simulate) out = openFile(tool_.state.imagePath(to), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buffer(kMiB);
    long long done = 0;
    long shownMB = 0;
    int number = 0;
    for (const Track& track : from.medium.tracks) {
        say(forms_.cdrdaoWritingTrack(++number, track.audio));
        const long long size = track.audio ? 2352LL : 2048LL;
        long long offset = track.start * size;
        long long left = track.blocks * size;
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<long long>(left, kMiB));
            ssize_t got = ::pread(in.get(), buffer.data(), want, offset);
            // The part that was not read is filled with zeros, so bytes of the previous chunk do
            // not reach the copy. max() turns the -1 of a failed read into 0, which clears the
            // whole chunk.
            if (got < static_cast<ssize_t>(want))
                std::fill(buffer.begin() + std::max<ssize_t>(got, 0), buffer.begin() + static_cast<long>(want), 0);
            // Checked before the write. With a limit of 1 and full chunks, the first reaches 1 and
            // passes; the second would reach 2 and fails, leaving 1 MiB written.
            if (writeErrorMB >= 0 && (done + static_cast<long long>(want)) >> 20 > writeErrorMB) {
                for (const std::string& line :
                     forms_.senseBlock(scsi::write10(static_cast<long>(offset / size)), scsi::writeError()))
                    warn(line);
                error("Write data failed.");
            }
            if (out.valid()) pwriteAll(out.get(), buffer.data(), want, offset);
            offset += static_cast<long long>(want);
            left -= static_cast<long long>(want);
            done += static_cast<long long>(want);
            // The wait grows with the chunk and shrinks with the speed: a full chunk at speed 10
            // gives 1048576 / 1536000, about 0.68.
            tool_.pacer.wait(static_cast<double>(want) / (std::max(1, to.speed) * 153600.0));
            long nowMB = static_cast<long>(done >> 20);
            // Chunks at the end of a track can be small, so a line is printed only when the whole
            // MB count grows. The last value cycles from 100 down to 97; at 6 MB it is 98.
            if (nowMB > shownMB) {
                shownMB = nowMB;
                say(forms_.cdrdaoWrote(nowMB, totalMB, 100 - static_cast<int>(nowMB % 4)));
            }
        }
    }
    // A copy below 1 MiB never raises the count above 0, so its only progress line comes from
    // here.
    if (shownMB < totalMB || totalMB == 0) say(forms_.cdrdaoWrote(totalMB, totalMB, 100));
}

}  // namespace

// Parses the arguments after "copy" and runs one Cdrdao. Arguments it does not recognise are
// passed over without a message.
int cdrdaoMain(Tool& tool, const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "copy") {
        for (const std::string& line : tool.forms.cdrdaoUsage()) warn(line);
        return kExitFailure;
    }
    Options o;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Captures i by reference, so taking a value also moves the loop past it. An option at the
        // end of the list has no value and ends the tool with the failure status.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                warn("ERROR: Missing argument after: " + arg);
                throw Exit{kExitFailure};
            }
            return args[++i];
        };
        if (arg == "--source-device") {
            o.source = value();
        } else if (arg == "--device") {
            o.device = value();
        } else if (arg == "--speed") {
            long n = 0;
            parseNumber(value(), n);
            o.speed = static_cast<int>(n);
        } else if (arg == "--simulate") {
            o.simulate = true;
        } else if (arg == "-n") {
            o.noPause = true;
        } else if (arg == "--eject") {
            o.eject = true;
        } else if (arg == "-v" || arg == "--driver" || arg == "--source-driver" || arg == "--buffers" ||
                   arg == "--datafile" || arg == "--paranoia-mode" || arg == "--blank-mode") {
            // These options have no effect here, but their value must be consumed, or it would be
            // examined as an option itself.
            value();
        }
    }
    Cdrdao cdrdao(tool, o);
    return cdrdao.run();
}

}  // namespace lyrsim

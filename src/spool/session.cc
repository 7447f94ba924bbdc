#include "spool/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "foundation/connection_stream.h"
#include "foundation/exception.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "spool/client_name.h"
#include "spool/mp3_decoder.h"
#include "spool/store.h"
#include "spool/tree.h"
#include "spool/uploads.h"

namespace {

std::string_view trackSuffix(std::string_view type) {
    if (type == "image" || type == "iso") return ".iso";
    if (type == "wav" || type == "mp3") return ".wav";
    return "";
}

void setTimes(int fd, time_t mtime) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    futimens(fd, times);
}

// Uploads of at least this size travel from the client's socket to their file
// through a pipe (splice(2)): the kernel moves them without the copy into the
// server and back out of it. Smaller ones are not worth the pipe.
constexpr int64_t kSpliceFrom = 4 * Session::kPieceSize;

// The pipe an upload from a socket travels through; empty for other inputs
// and when no pipe can be had (the upload is then copied).
struct UploadPipe {
    Descriptor read;
    Descriptor write;
    bool spliceable = true;  // false once the socket refused a splice

    // A pipe when the stream's bytes come as they are from a socket.
    static UploadPipe forStream(const ConnectionStream& in) {
        UploadPipe pipe;
        const int raw = in.transport().rawFd();
        struct stat status;
        int ends[2];
        if (raw < 0 || fstat(raw, &status) != 0 || !S_ISSOCK(status.st_mode) ||
            pipe2(ends, O_CLOEXEC) != 0)
            return pipe;
        pipe.read = Descriptor(ends[0]);
        pipe.write = Descriptor(ends[1]);
        return pipe;
    }
    bool valid() const { return read.valid(); }
    void close() {
        read = Descriptor();
        write = Descriptor();
    }
    // Moves up to length bytes of the socket into the pipe, counting them
    // off remaining; fewer when the pipe is full or the socket takes no
    // splice. Only while the stream has nothing buffered: the bytes on the
    // socket follow those. Throws "unexpected end of inStream" at the end of
    // the input.
    int64_t fill(int socket, int64_t length, int64_t& remaining) {
        int64_t filled = 0;
        while (filled < length) {
            // Not blocking on the pipe: this thread is also its only reader.
            const ssize_t n =
                ::splice(socket, nullptr, write.get(), nullptr,
                         static_cast<size_t>(length - filled), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                filled += n;
                remaining -= n;
                continue;
            }
            if (n == 0) throw Exception("unexpected end of inStream");
            if (errno == EINTR) continue;
            if (errno == EAGAIN && filled == 0) {
                // The pipe is empty, so nothing has arrived yet (some sockets
                // take the flag for themselves too): waits as a read would.
                struct pollfd ready = {socket, POLLIN, 0};
                poll(&ready, 1, -1);
                continue;
            }
            // EAGAIN: the pipe may be full (a client sending tiny segments
            // fills its slots before its bytes); anything else: no splice here.
            if (errno != EAGAIN) spliceable = false;
            return filled;
        }
        return filled;
    }
    // Moves length bytes from the pipe to memory (when the file takes no splice).
    void drainInto(char* buffer, int64_t length) const {
        while (length > 0) {
            const ssize_t n = ::read(read.get(), buffer, static_cast<size_t>(length));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Exception("unknown error");
            buffer += n;
            length -= n;
        }
    }
};

}  // namespace

Session::Session(Store& store, int32_t owner, std::string_view name, std::string dirPath)
    : store_(store), owner_(owner), name_(name), dirPath_(std::move(dirPath)) {
    struct stat status;
    if (lstat(dirPath_.c_str(), &status) == 0) {
        counters_ = readSessionInfo(dirPath_);
        markOpen();
        return;
    }
    const std::string info = dirPath_ + "/" + kSessionInfoFile;
    makeParentDirs(info);
    Descriptor file(::open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid()) throw Exception("internal error: Cannot create infofile.");
    markOpen();
}

void Session::markOpen() const {
    const std::string marker = dirPath_ + "/" + kOpenMarker;
    Descriptor(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

Session::~Session() {
    closeMP3Track();
    // The mark goes only with a written info file, so that a start after a
    // crash or a failed write measures the directory.
    if (writeSessionInfo(dirPath_, counters_)) ::unlink((dirPath_ + "/" + kOpenMarker).c_str());
    store_.unregister(*this);
    if (!Config::current()->removeSessions) return;
    try {
        store_.remove(name_);
    } catch (const Exception& e) {
        Log::log(1, emptyString.append("Session::~Session: ")->append(e.getMessage()));
    }
}

void Session::setTemporary(bool temporary) {
    const std::string marker = dirPath_ + "/" + kTemporaryMarker;
    if (!temporary) {
        ::unlink(marker.c_str());
        return;
    }
    Descriptor file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

void Session::newTrack(std::string_view type) {
    closeMP3Track();
    if (type == "mp3") {
        std::shared_ptr<const Config> config = Config::current();
        if (!config->MP3decoding) throw Exception("error_converting_MP3_to_WAV");
        const std::string mpg123(config->mpg123Path.cString());
        mp3Decoder_ = std::make_unique<Mp3Decoder>(mpg123.c_str());
    }
    counters_.tracks++;
    char trackName[64];
    std::snprintf(trackName, sizeof trackName, "track%03d", counters_.tracks);
    currentTrack_ = dirPath_ + "/" + trackName + std::string(trackSuffix(type));
    currentTrackNo_ = counters_.tracks;
}

void Session::chooseDataTrack() {
    struct stat status;
    if (currentTrack_.empty() || lstat(currentTrack_.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode))
        newTrack("dir");
}

Descriptor Session::openDataTrack() const {
    // Created on its first use only: every later file finds it there.
    Descriptor track = openDirectory(currentTrack_.c_str());
    if (track.valid() || errno != ENOENT) return track;
    ::mkdir(currentTrack_.c_str(), 0700);
    return openDirectory(currentTrack_.c_str());
}

Descriptor Session::parentInDataTrack(const char* name, std::string& last) {
    chooseDataTrack();
    std::optional<std::vector<std::string>> components = nameComponents(name);
    if (!components || components->empty()) return Descriptor();
    Descriptor track = openDataTrack();
    if (!track.valid()) return Descriptor();
    last = components->back();
    components->pop_back();
    return walkDirectories(track.get(), *components, true);
}

void Session::putFile(ConnectionStream& in, const char* name, int64_t size, int32_t mode,
                      time_t mtime) {
    std::string last;
    Descriptor parent = parentInDataTrack(name, last);
    Descriptor file;
    if (parent.valid()) {
        removeTreeAt(parent.get(), last.c_str());
        // O_EXCL: the name was just cleared, so nothing, link or file, is reused.
        file = Descriptor(openat(parent.get(), last.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!file.valid()) {
        in.skip(size);
        Log::log(3, "Session::putFile: fopen");
        throw Exception("cannot store file");
    }
    Uploads::Upload upload(owner_, name_, size);
    copyData(in, file.get(), size);
    counters_.files++;
    fchmod(file.get(), static_cast<mode_t>(mode) & 0777);
    setTimes(file.get(), mtime);
}

void Session::putTrack(ConnectionStream& in, int64_t size) {
    Descriptor track;
    if (!currentTrack_.empty())
        track = Descriptor(::open(currentTrack_.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!track.valid()) {
        in.skip(size);
        throw Exception("cannot store track");
    }
    // An MP3 track is stored decoded: its stored bytes do not count
    // towards the size the client sent, which is then not shown.
    Uploads::Upload upload(owner_, name_, mp3Decoder_ ? 0 : size);
    if (mp3Decoder_)
        decodeData(in, track.get(), size);
    else
        copyData(in, track.get(), size);
}

void Session::decodeData(ConnectionStream& in, int fd, int64_t size) {
    mp3Decoder_->setInput(&in);
    mp3Decoder_->addInput(size);
    const int64_t limitKB = sessionLimitKB();
    const char* block;
    try {
        while (int n = mp3Decoder_->nextBlock(block))
            writeDecoded(block, n, fd, limitKB, pauseNotice_);
    } catch (...) {
        // Feeds the rest of the upload through, so the stream stays in step.
        try {
            while (mp3Decoder_->nextBlock(block) > 0) {
            }
        } catch (const Exception&) {
        }
        throw;
    }
}

void Session::setOwnerLimit(int64_t limitKB, std::string refusal) {
    ownerLimitKB_ = limitKB;
    ownerRefusal_ = std::move(refusal);
}

int64_t Session::sessionLimitKB() {
    return int64_t{Config::current()->maxMBytesPerSession} * 1024;
}

void Session::writeDecoded(const char* buffer, int length, int fd, int64_t limitKB,
                           const Store::PauseNotice& notice) {
    if (counters_.sizeInKBytes + toKBytes(length) > limitKB) throw Exception("session to big");
    if (fd < 0) throw Exception("fileno");
    counters_.sizeInKBytes += toKBytes(length);
    store_.write(buffer, length, fd, notice);
}

void Session::closeMP3Track() {
    if (!mp3Decoder_) return;
    Log::log(4, "Session::closeMP3Track()");
    std::unique_ptr<Mp3Decoder> decoder = std::move(mp3Decoder_);
    decoder->finishInput();
    Descriptor track(::open(currentTrack_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!track.valid()) return;
    ::lseek(track.get(), 0, SEEK_END);
    const char* block;
    try {
        const int64_t limitKB = sessionLimitKB();
        while (int n = decoder->nextBlock(block)) writeDecoded(block, n, track.get(), limitKB, {});
    } catch (const Exception& e) {
        Log::log(3, emptyString.append("Session::closeMP3Track: ")->append(e.getMessage()));
    }
    if (decoder->pcmBytes() == 0)
        Log::log(1, emptyString.append("Session::closeMP3Track: no audio in ")
                        ->append(currentTrack_.c_str()));
    // The header describes what the file holds: after a failed upload that
    // can be less than mpg123 delivered.
    struct stat status;
    const int64_t fileSize = fstat(track.get(), &status) == 0 ? status.st_size : 0;
    const auto header = Mp3Decoder::wavHeader(fileSize - Mp3Decoder::kHeaderSize);
    if (pwrite(track.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
        Log::log(3, "Session::closeMP3Track: cannot write the WAV header");
}

void Session::copyData(ConnectionStream& in, int fd, int64_t size) {
    int64_t remaining = size;
    try {
        const int64_t limitKB = int64_t{Config::current()->maxMBytesPerSession} * 1024;
        // Compared without a sum: an announced size may be near INT64_MAX.
        if (toKBytes(size) > limitKB - counters_.sizeInKBytes) throw Exception("session to big");
        if (ownerLimitKB_ && toKBytes(size) > *ownerLimitKB_ - counters_.sizeInKBytes)
            throw Exception("%s", ownerRefusal_.c_str());
        if (fd < 0) throw Exception("fileno");
        UploadPipe pipe = size >= kSpliceFrom ? UploadPipe::forStream(in) : UploadPipe();
        char piece[kPieceSize];
        while (remaining > 0) {
            // Each piece is read whole before it is charged and written, as
            // Store::write would charge it: the accounting and the room made
            // are the same whichever way its bytes travel.
            const int64_t length = std::min<int64_t>(remaining, kPieceSize);
            int64_t inMemory = 0;
            int64_t inPipe = 0;
            if (pipe.valid()) {
                // What the stream has buffered comes first, and the rest of
                // the piece goes from the socket to the pipe.
                inMemory =
                    static_cast<int64_t>(in.takeBuffered(piece, static_cast<size_t>(length)));
                remaining -= inMemory;
                const int socket = in.spliceFd();
                if (socket >= 0) inPipe = pipe.fill(socket, length - inMemory, remaining);
                if (inPipe < length - inMemory) {
                    // The pipe is full or the socket takes no splice: this
                    // piece is finished in memory.
                    pipe.drainInto(piece + inMemory, inPipe);
                    inMemory += inPipe;
                    inPipe = 0;
                    if (!pipe.spliceable) pipe.close();
                }
            }
            const size_t wanted = static_cast<size_t>(length - inMemory - inPipe);
            const size_t got = in.read(piece + inMemory, wanted);
            remaining -= static_cast<int64_t>(got);
            if (got < wanted) throw Exception("unexpected end of inStream");
            counters_.sizeInKBytes += toKBytes(length);
            if (inPipe == 0) {
                store_.write(piece, length, fd, pauseNotice_);
                continue;
            }
            store_.charge(length, pauseNotice_);
            store_.writeCharged(piece, inMemory, fd);
            if (!store_.moveCharged(pipe.read.get(), inPipe, fd)) {
                // A file system that takes no splice: this and every later
                // piece go through memory.
                pipe.drainInto(piece, inPipe);
                pipe.close();
                store_.writeCharged(piece, inPipe, fd);
            }
        }
    } catch (...) {
        in.skip(remaining);
        throw;
    }
}

void Session::mkdir(const char* name, int32_t /*mode*/, time_t mtime) {
    chooseDataTrack();
    std::optional<std::vector<std::string>> components = nameComponents(name);
    if (!components || components->empty()) return;
    Descriptor track = openDataTrack();
    if (!track.valid()) return;
    Descriptor dir = walkDirectories(track.get(), *components, true);
    if (dir.valid()) setTimes(dir.get(), mtime);
}

void Session::linkFile(const char* target, const char* name) {
    std::string last;
    Descriptor parent = parentInDataTrack(name, last);
    if (parent.valid()) symlinkat(target, parent.get(), last.c_str());
}

void Session::linkTrack(const char* source, std::string_view type) {
    newTrack(type);
    if (!mp3Decoder_) {
        symlink(source, currentTrack_.c_str());
        return;
    }
    Descriptor file(::open(source, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) throw Exception(String(emptyString.append("cannot open ")->append(source)));
    struct stat status;
    const int64_t size = fstat(file.get(), &status) == 0 ? status.st_size : 0;
    DescriptorTransport transport(file.get());
    ConnectionStream input(transport);
    putTrack(input, size);
}

std::optional<std::string> Session::firstTrack() {
    closeMP3Track();
    currentTrackNo_ = 0;
    return nextTrack();
}

std::optional<std::string> Session::nextTrack() {
    DIR* dir = opendir(dirPath_.c_str());
    if (dir == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (struct dirent* entry = readdir(dir)) {
        if (trackNumber(entry->d_name) != currentTrackNo_ + 1) continue;
        std::string path = dirPath_ + "/" + entry->d_name;
        struct stat status;
        if (stat(path.c_str(), &status) == 0) found = std::move(path);
        break;
    }
    closedir(dir);
    if (!found) return std::nullopt;
    currentTrack_ = *found;
    currentTrackNo_++;
    return found;
}

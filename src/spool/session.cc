#include "spool/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "spool/client_name.h"
#include "spool/mp3_decoder.h"
#include "spool/store.h"
#include "spool/tree.h"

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

void Session::putFile(FILE* in, const char* name, int64_t size, int32_t mode, time_t mtime) {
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
        skipBytes(in, size);
        Log::log(3, "Session::putFile: fopen");
        throw Exception("cannot store file");
    }
    copyData(in, file.get(), size);
    counters_.files++;
    fchmod(file.get(), static_cast<mode_t>(mode) & 0777);
    setTimes(file.get(), mtime);
}

void Session::putTrack(FILE* in, int64_t size) {
    Descriptor track;
    if (!currentTrack_.empty())
        track = Descriptor(::open(currentTrack_.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!track.valid()) {
        skipBytes(in, size);
        throw Exception("cannot store track");
    }
    if (mp3Decoder_)
        decodeData(in, track.get(), size);
    else
        copyData(in, track.get(), size);
}

void Session::decodeData(FILE* in, int fd, int64_t size) {
    mp3Decoder_->setInput(in);
    mp3Decoder_->addInput(size);
    const int64_t limitKB = sessionLimitKB();
    const char* block;
    try {
        while (int n = mp3Decoder_->nextBlock(block)) writeDecoded(block, n, fd, limitKB);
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

int64_t Session::sessionLimitKB() {
    return int64_t{Config::current()->maxMBytesPerSession} * 1024;
}

void Session::writeDecoded(const char* buffer, int length, int fd, int64_t limitKB) {
    if (counters_.sizeInKBytes + toKBytes(length) > limitKB) throw Exception("session to big");
    if (fd < 0) throw Exception("fileno");
    counters_.sizeInKBytes += toKBytes(length);
    store_.write(buffer, length, fd);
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
        while (int n = decoder->nextBlock(block)) writeDecoded(block, n, track.get(), limitKB);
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

void Session::copyData(FILE* in, int fd, int64_t size) {
    int64_t remaining = size;
    try {
        const int64_t limitKB = int64_t{Config::current()->maxMBytesPerSession} * 1024;
        // Compared without a sum: an announced size may be near INT64_MAX.
        if (toKBytes(size) > limitKB - counters_.sizeInKBytes) throw Exception("session to big");
        if (fd < 0) throw Exception("fileno");
        char piece[kPieceSize];
        while (remaining > 0) {
            const size_t wanted = static_cast<size_t>(std::min<int64_t>(remaining, kPieceSize));
            const size_t got = std::fread(piece, 1, wanted, in);
            remaining -= static_cast<int64_t>(got);
            if (got < wanted) throw Exception("unexpected end of inStream");
            counters_.sizeInKBytes += toKBytes(static_cast<int64_t>(got));
            store_.write(piece, static_cast<int64_t>(got), fd);
        }
    } catch (...) {
        skipBytes(in, remaining);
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
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(source, "re"), &std::fclose);
    if (!file) throw Exception(String(emptyString.append("cannot open ")->append(source)));
    struct stat status;
    const int64_t size = fstat(fileno(file.get()), &status) == 0 ? status.st_size : 0;
    putTrack(file.get(), size);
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

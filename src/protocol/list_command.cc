// list: what a directory of the export directory holds, with the playing
// times of its MP3 and WAV files. "list DIR" gives one line per entry,
// "d|f SIZE NAME [MP3|WAV SECONDS]"; "list DIR long" puts the entry's
// modification time after the size, "d|f SIZE MTIME NAME [MP3|WAV SECONDS]",
// so every field but the audio pair keeps one place. The two forms differ in
// their word counts (3 or 5, 4 or 6), so a client that asked for the long one
// tells either apart; older servers refuse the second argument.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "foundation/exception.h"
#include "protocol/arguments.h"
#include "protocol/commands.h"
#include "protocol/server.h"
#include "spool/audio_info.h"
#include "spool/client_name.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

Directory openDirectory(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) close(fd);
    return Directory(dir);
}

bool endsWith(std::string_view name, std::string_view ending) {
    return name.size() >= ending.size() && name.substr(name.size() - ending.size()) == ending;
}

// " MP3 <seconds>" or " WAV <seconds>" for a file with one of those name
// endings, "" for any other name and when the analysis fails. Only regular
// files are read: a FIFO or a device with such a name would block the
// connection or never end, and any other kind fails the analysis anyway.
std::string audioText(const char* name, const std::string& path, bool regularFile) {
    const bool mp3 = endsWith(name, ".mp3") || endsWith(name, ".MP3");
    const bool wav = endsWith(name, ".wav") || endsWith(name, ".WAV");
    if ((!mp3 && !wav) || !regularFile) return "";
    try {
        if (mp3) {
            Mp3Info info;
            readMp3Info(path.c_str(), info);
            return " MP3 " + std::to_string(playingTime(info));
        }
        WavInfo info;
        readWavInfo(path.c_str(), info);
        return " WAV " + std::to_string(playingTime(info));
    } catch (const Exception&) {
        return "";
    }
}

// An entry that cannot be examined (a dangling link) is a file of size 0 and
// time 0.
void listEntry(Server& connection, const std::string& dir, const char* name, bool withTime) {
    const std::string path = dir + "/" + name;
    struct stat status;
    const bool examined = stat(path.c_str(), &status) == 0;
    const int64_t size = examined ? static_cast<int64_t>(status.st_size) : 0;
    const bool directory = examined && S_ISDIR(status.st_mode);
    const bool regularFile = examined && S_ISREG(status.st_mode);
    const std::string time =
        withTime ? " " + std::to_string(examined ? static_cast<int64_t>(status.st_mtime) : 0) : "";
    connection.message("HINT", "%s %" PRId64 "%s %s%s", directory ? "d" : "f", size, time.c_str(),
                       encodeName(name).cString(), audioText(name, path, regularFile).c_str());
}

}  // namespace

void listCommand(CommandContext& cx, const CommandArguments& args) {
    cx.connection.holdReplyLines();
    const bool withTime = args.k == 2;
    if (withTime && std::string_view(args.a2) != "long") throw Exception(kErrorInCommand);
    checkClientName(args.a1);
    const std::string dir = std::string(Config::current()->exportDir.cString()) + "/" + args.a1;
    Directory directory = openDirectory(dir);
    if (!directory) throw Exception("not a directory");
    while (const dirent* entry = readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        listEntry(cx.connection, dir, entry->d_name, withTime);
    }
    cx.connection.ok("list done");
}

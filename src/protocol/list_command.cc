// list: what a directory of the export directory holds, with the playing
// times of its MP3 and WAV files.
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
#include "spool/client_name.h"
#include "protocol/server.h"
#include "spool/audio_info.h"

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

void listEntry(Server& connection, const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    struct stat status;
    const bool examined = stat(path.c_str(), &status) == 0;
    const int64_t size = examined ? static_cast<int64_t>(status.st_size) : 0;
    const bool directory = examined && S_ISDIR(status.st_mode);
    const bool regularFile = examined && S_ISREG(status.st_mode);
    connection.message("HINT", "%s %" PRId64 " %s%s", directory ? "d" : "f", size,
                   encodeName(name).cString(), audioText(name, path, regularFile).c_str());
}

}  // namespace

void listCommand(CommandContext& cx, const CommandArguments& args) {
    cx.connection.holdReplyLines();
    checkClientName(args.a1);
    const std::string dir = std::string(Config::current()->exportDir.cString()) + "/" + args.a1;
    Directory directory = openDirectory(dir);
    if (!directory) throw Exception("not a directory");
    while (const dirent* entry = readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        listEntry(cx.connection, dir, entry->d_name);
    }
    cx.connection.ok("list done");
}

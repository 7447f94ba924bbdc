// mkisofs-dummy: the real mkisofs for a simulated drive. The argument of -M,
// which the server gives as the writer's SCSI address (or a raw device
// /dev/scdN), becomes the path of the drive's image file, so that a session
// appended to a simulated CD merges the earlier sessions; everything else is
// handed to the real mkisofs unchanged.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool.h"

namespace lyrsim {

int mkisofsMain(Tool& tool, const std::vector<std::string>& args, const char* argv0) {
    Bus bus = tool.state.read();
    std::vector<std::string> argv = {realMkisofs(programDir(argv0))};
    const Device* drive = nullptr;
    for (size_t i = 0; i < args.size(); ++i) {
        argv.push_back(args[i]);
        if (args[i] == "-M" && i + 1 < args.size()) {
            const Device* d = bus.find(args[i + 1]);
            argv.push_back(d != nullptr ? tool.state.imagePath(*d) : args[i + 1]);
            if (d != nullptr) drive = d;
            ++i;
        }
    }
    tool.hangIfAsked(drive);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execvp(pointers[0], pointers.data());
    warn(format("mkisofs-dummy: cannot run %s: %s", argv[0].c_str(), strerror(errno)));
    return 127;
}

}  // namespace lyrsim

// Duveroror-dummy: runs the real verify tool on a simulated drive. Every
// argument that names a simulated drive's raw device (/dev/scdN) becomes the
// path of that drive's image file; the program run is the Duveroror in the
// folder this program was called from. When the source is a drive too (a copy
// from a reader), "--copy" makes the verify tool compare the two images over
// the master's ISO size, as it does for two real raw devices.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace lyrsim {

int verifyMain(Tool& tool, const std::vector<std::string>& args, const char* argv0) {
    Bus bus = tool.state.read();
    std::vector<std::string> argv = {programDir(argv0) + "/Duveroror"};
    if (!args.empty() && startsWith(args[0], "/dev/") && bus.find(args[0]) != nullptr)
        argv.push_back("--copy");
    const Device* drive = nullptr;
    for (const std::string& arg : args) {
        const Device* d = startsWith(arg, "/dev/") ? bus.find(arg) : nullptr;
        if (d != nullptr) {
            argv.push_back(tool.state.imagePath(*d));
            drive = d;
        } else {
            argv.push_back(arg);
        }
    }
    tool.hangIfAsked(drive);
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    warn(format("Duveroror-dummy: cannot run %s: %s", argv[0].c_str(), strerror(errno)));
    return 127;
}

}  // namespace lyrsim

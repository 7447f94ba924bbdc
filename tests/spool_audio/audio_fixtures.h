// Real audio files for the tests, made with sox and lame while the tests run,
// so that no binary fixture is kept in the tree.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace audiofixtures {

// Runs argv[0] along PATH with its output and errors discarded; true when it
// exited with status 0.
inline bool runTool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A 440 Hz tone of the given length as a 16-bit PCM WAV file (sox's
// canonical 44-byte header), or with encoding "floating-point" 32-bit floats.
inline bool makeWav(const std::string& path, int seconds, int rate = 8000, int channels = 1,
                    const std::string& encoding = "signed-integer") {
    const std::string bits = encoding == "floating-point" ? "32" : "16";
    return runTool({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-e",
                    encoding, "-b", bits, path, "synth", std::to_string(seconds), "sine", "440"});
}

// A tone of the given length encoded by lame as MPEG-2 Layer III, 8 kbit/s
// mono at 16000 Hz: 1000 bytes a second, and no tag frame (it would not fit
// such small frames), so every frame header says 8 kbit/s.
inline bool makeLowRateMp3(const std::string& path, int seconds) {
    const std::string wav = path + ".source.wav";
    const bool made =
        makeWav(wav, seconds, 16000) &&
        runTool({"lame", "--quiet", "--resample", "16", "-b", "8", "-m", "m", wav, path});
    unlink(wav.c_str());
    return made;
}

// One second encoded by lame as MPEG-1 Layer III, 128 kbit/s joint stereo at
// 44100 Hz.
inline bool makeStereoMp3(const std::string& path) {
    const std::string wav = path + ".source.wav";
    const bool made = makeWav(wav, 1, 44100, 2) &&
                      runTool({"lame", "--quiet", "-b", "128", "-m", "j", wav, path});
    unlink(wav.c_str());
    return made;
}

}  // namespace audiofixtures

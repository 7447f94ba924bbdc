// Real audio files for the tests, made with sox and lame while the tests run,
// so that no binary fixture is kept in the tree.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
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

// A tone of the given length encoded by lame at the sampling rate of the WAV
// it is made from (22050 Hz gives MPEG-2, 44100 and 48000 Hz MPEG-1), mono or
// joint stereo; with a title, lame adds an ID3v2 tag before the frames and an
// ID3v1 tag after them.
inline bool makeMp3(const std::string& path, int seconds, int rate, int channels,
                    const std::string& title = "") {
    const std::string wav = path + ".source.wav";
    std::vector<std::string> lame = {"lame", "--quiet", "-m", channels == 1 ? "m" : "j"};
    if (!title.empty()) lame.insert(lame.end(), {"--tt", title, "--add-id3v2"});
    lame.insert(lame.end(), {wav, path});
    const bool made = makeWav(wav, seconds, rate, channels) && runTool(lame);
    unlink(wav.c_str());
    return made;
}

// What mpg123 makes of the file on its own, run as the server runs it: the
// raw 16-bit stereo samples at 44100 Hz, or "" when it cannot run.
inline std::string decodeAlone(const std::string& mp3) {
    const std::string raw = mp3 + ".raw";
    const pid_t pid = fork();
    if (pid < 0) return "";
    if (pid == 0) {
        const int in = open(mp3.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        execlp("mpg123", "mpg123", "-q", "-r 44100", "-s", "--stereo", "-", nullptr);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return "";
    std::string samples;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        const int fd = open(raw.c_str(), O_RDONLY | O_CLOEXEC);
        char piece[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, piece, sizeof piece)) > 0;)
            samples.append(piece, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
    }
    unlink(raw.c_str());
    return samples;
}

// The canonical header of a WAV file of 16-bit stereo samples at 44100 Hz,
// written out field by field.
inline std::string cdWavHeader(uint32_t dataBytes) {
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    return "RIFF" + le(dataBytes + 36, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
           le(44100, 4) + le(176400, 4) + le(4, 2) + le(16, 2) + "data" + le(dataBytes, 4);
}

}  // namespace audiofixtures

/*
 * Runs the simulator's programs as child processes and turns what they print into values the tests
 * can compare. SetUp() makes a fresh directory and exports it in LYRSIM_DIR, which children
 * inherit, so it has to come before any run(). Every process starts in run(); lyrsim(), image()
 * and makeIso() build on it and add a check of the status. What one command changes reaches the
 * next only through files. run() touches no member, which lets a test call it from several
 * threads.
 */
#include "sim_harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace lyrsim_test {

// A final newline adds no empty entry: "a\n" gives one line, "\n" gives one empty line and empty
// output gives none.
std::vector<std::string> Result::lines() const {
    std::vector<std::string> list;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) list.push_back(line);
    return list;
}

// The whole line has to be equal, leading tabs and padding included; find() is the one for a part
// of a line.
bool Result::has(const std::string& line) const { return indexOf(line) >= 0; }

int Result::indexOf(const std::string& line) const {
    std::vector<std::string> list = lines();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == line) return static_cast<int>(i);
    return -1;
}

// The result is a line index, not a character position, and 0 is a hit, so callers compare with >=
// 0.
int Result::find(const std::string& text) const {
    std::vector<std::string> list = lines();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// Walks the trace while remembering the operation code of the last command, so that sense data of
// other commands are ignored. One clean TEST UNIT READY anywhere is enough for unitReady; the
// other answers come from the sense data of the last one.
Probe interpretProbe(const std::string& trace) {
    int current = -1, key = 0;
    int senseKey = -1, code = 0, qualifier = 0, ok = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        unsigned a = 0, b = 0;
        if (sscanf(line.c_str(), "CDB: %x", &a) == 1) {
            // Only the first byte after "CDB:" is read, which is the operation code.
            current = static_cast<int>(a);
            // A new TEST UNIT READY forgets the sense data of the one before, or a drive that
            // became ready meanwhile would still count as failing.
            if (current == 0) senseKey = code = qualifier = 0;
        } else if (line.rfind("cmd finished", 0) == 0) {
            // Relies on the sense lines standing before the "cmd finished" line of their command:
            // if they are still zero here, there were none.
            if (current == 0 && senseKey == 0 && code == 0 && qualifier == 0) ++ok;
        } else if (sscanf(line.c_str(), "Sense Code: %x Qual %x", &a, &b) == 2) {
            if (current == 0) {
                senseKey = key;
                code = static_cast<int>(a);
                qualifier = static_cast<int>(b);
            }
        } else if (sscanf(line.c_str(), "Sense Key: %x", &a) == 1) {
            // The key line precedes the code line, so the key is held here until the code line
            // assigns it to the command.
            key = static_cast<int>(a);
        }
    }
    Probe probe;
    probe.unitReady = ok > 0;
    // SCSI sense codes: 04/01 is becoming ready, 3A is no medium and 3A/01 is no medium with the
    // tray closed. A trace ending in 3A/02 therefore gives absent but not closed.
    probe.becomingReady = code == 0x04 && qualifier == 0x01;
    probe.mediumAbsent = code == 0x3A;
    probe.trayClosed = (code == 0x3A && qualifier == 0x01) || probe.unitReady;
    return probe;
}

void SimTest::SetUp() {
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char name[] = "/tmp/lyrsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    stateDir_ = dir_ + "/state";
    // The programs refuse a state directory that does not exist, so it is made before the first of
    // them runs.
    std::filesystem::create_directory(stateDir_);
    setenv("LYRSIM_DIR", stateDir_.c_str(), 1);
    unsetenv("LYRSIM_MKISOFS");
}

void SimTest::TearDown() { std::filesystem::remove_all(dir_); }

Result SimTest::run(const std::vector<std::string>& argv, const std::string& stdinPath,
                    const std::string& cwd) {
    std::string program = argv.at(0);
    std::string tool = std::string(LYR_TOOL_BIN) + "/" + program;
    // A bare name is taken from the tool folder if it is executable there; otherwise execvp
    // searches PATH for it, as for genisoimage.
    if (program.find('/') == std::string::npos && access(tool.c_str(), X_OK) == 0) program = tool;
    // Built before the fork, so the child need not allocate memory, which is risky when other
    // threads were running. The pointers refer to argv and program, which live until the call
    // ends.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args[0] = program.data();
    args.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps these ends out of children started by other threads at the same time.
    // One of those holding the write end would delay the end of this output until it exited.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
        // The copies made by dup2 stay open across exec. 126 marks a failed preparation and 127 a
        // program that could not be started; _exit leaves the test's own buffers and exit handlers
        // alone.
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent's copy has to go, or the loop below would never see the end of the output.
    close(out[1]);
    Result result;
    char buffer[65536];
    // Reads to the end before waiting: a child with more output than the pipe holds would block
    // forever if the parent waited first.
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

std::string SimTest::lyrsim(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"lyrsim"};
    argv.insert(argv.end(), words.begin(), words.end());
    Result r = run(argv);
    EXPECT_EQ(r.status, 0) << "lyrsim " << words.at(0) << ": " << r.output;
    return r.output;
}

std::string SimTest::makeTree(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string tree = path(name);
    std::filesystem::create_directories(tree);
    for (const auto& [file, content] : files) {
        // Names may contain folders: "sub/b.bin" needs "sub" to be there before the file is
        // written.
        std::filesystem::create_directories(std::filesystem::path(tree + "/" + file).parent_path());
        write(tree + "/" + file, content);
    }
    return tree;
}

std::string SimTest::makeIso(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string tree = makeTree(name, files);
    // The image lies beside the tree, not in it, so it does not become part of its own content.
    std::string iso = path(name + ".iso");
    Result r = run({"genisoimage", "-quiet", "-R", "-o", iso, tree});
    EXPECT_EQ(r.status, 0) << r.output;
    return iso;
}

std::string SimTest::image(const std::string& device) {
    std::string text = lyrsim({"image", device});
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string SimTest::read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void SimTest::write(const std::string& file, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so a program started next finds
    // the whole content.
    std::ofstream(file, std::ios::binary) << content;
}

// The bytes depend on the seed alone, so a test can build the same data again to search for it,
// and a shorter result is the start of a longer one.
std::string SimTest::pattern(size_t n, char seed) {
    std::string data(n, '\0');
    unsigned x = static_cast<unsigned char>(seed) * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low byte of such a generator repeats every 256 steps.
        // With a 32-bit unsigned these bits repeat only after 16777216 bytes, more than any test
        // here asks for.
        data[i] = static_cast<char>(x >> 16);
    }
    return data;
}

}  // namespace lyrsim_test

// On-the-fly burning against a plain copy of the same image.
//
// Builds a 600 MB data session (a tree of large and small files), then, in one
// run and on the simulated bus at its fastest pace:
//   (a) the on-the-fly write: mkisofs piped into cdrecord by the server's
//       write step (after the image step measured the image, timed apart),
//   (b) the baseline: the same image, made once by mkisofs into a file, copied
//       with dd to another file on the same file system.
// Prints the times and the ratio baseline / on-the-fly write (1.0: the pipe
// costs nothing beyond a plain copy); the target is at least 0.7.
//
//   build/bench/burn_otf [MB] [rounds]    (default 600 MB, 2 rounds; the best counts)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "recording/cdrecord_steps.h"
#include "recording/device_slots.h"
#include "recording/job_context.h"
#include "recording/mkisofs.h"
#include "support/client_recorder.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string tool(const char* name) {
    return std::string(LYR_TOOL_BIN) + "/" + name;
}

int shell(const std::string& command) {
    return std::system(command.c_str());
}

// The time work takes, starting with no dirty pages left from before, so that
// neither side pays for the other's writeback.
double seconds(const std::function<void()>& work) {
    ::sync();
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// mb MB in files of 50 MB and 200 small files, with varied bytes.
void makeTree(const std::string& root, int mb) {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 % 251);
    int left = mb - 2;
    for (int f = 0; left > 0; f++) {
        const std::string dir = root + "/dir" + std::to_string(f % 4);
        fs::create_directories(dir);
        std::ofstream out(dir + "/big" + std::to_string(f), std::ios::binary);
        for (int m = 0; m < 50 && left > 0; m++, left--) {
            block[m] = static_cast<char>(f);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    for (int s = 0; s < 200; s++) {
        fs::create_directories(root + "/small");
        std::ofstream(root + "/small/f" + std::to_string(s)) << std::string(10000, 'a' + s % 26);
    }
}

void publishBenchConfig(const TempDir& dir) {
    auto config = std::make_shared<Config>(dir.file("config").c_str());
    config->item(config->indexOf("cdrecordPath")).value =
        std::make_unique<String>(tool("cdrecord-dummy").c_str());
    config->mkisofsPath = "genisoimage";
    config->writerCount = 1;
    config->writerDevices[0] = "0,0,0";
    config->imageOnTheFly = true;
    config->defaultFilesDir = dir.file("none").c_str();
    config->logDir = dir.file("log").c_str();
    Config::publish(config);
}

}  // namespace

int main(int argc, char** argv) {
    const int mb = argc > 1 ? std::atoi(argv[1]) : 600;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    TempDir dir;
    setenv("LYRSIM_DIR", dir.file("sim").c_str(), 1);
    const std::string lyrsim = tool("lyrsim");
    std::ofstream(dir.file("config")) << "# bench\n";
    publishBenchConfig(dir);
    const std::string tree = dir.file("tree");
    makeTree(tree, mb);
    shell(lyrsim + " reset && " + lyrsim + " pace fast");

    double bestMeasure = 1e9, bestWrite = 1e9, bestCopy = 1e9;
    for (int round = 0; round < rounds; round++) {
        shell(lyrsim + " insert scd0 CD-R > /dev/null");
        ClientRecorder client(1, "bench");
        client.showCdrecord = client.showMkisofs = false;
        Options options;
        options.speed = 48;
        options.rockRidge = 1;
        JobContext job(client, options);
        job.take(JobContext::Device::writer, DeviceSlots::instance().reserveWriter(1, 1));
        job.discInfo.lastSessionStart = job.discInfo.nextSessionStart = 0;
        try {
            bestMeasure = std::min(bestMeasure, seconds([&] { run_mkisofs(job, tree); }));
            bestWrite = std::min(bestWrite, seconds([&] { runCdrecord(job, {true, {tree}}); }));
        } catch (const Exception& e) {
            std::fprintf(stderr, "burn failed: %s\n", e.getMessage().cString());
            return 1;
        }
        job.release();

        const std::string image = dir.file("image.iso");
        const std::string copy = dir.file("copy.iso");
        shell("cd '" + tree + "' && genisoimage -quiet -R -o '" + image + "' . 2>/dev/null");
        bestCopy = std::min(bestCopy, seconds([&] {
                                shell("dd if='" + image + "' of='" + copy + "' bs=1M status=none");
                            }));
        fs::remove(image);
        fs::remove(copy);
    }
    std::printf("image of %d MB, best of %d rounds\n", mb, rounds);
    std::printf("  measuring run (mkisofs -print-size): %8.2f s\n", bestMeasure);
    std::printf("  on-the-fly write (mkisofs | cdrecord): %6.2f s\n", bestWrite);
    std::printf("  baseline dd copy of the image:        %6.2f s\n", bestCopy);
    std::printf("ratio dd / on-the-fly write: %.2f (target >= 0.70)\n", bestCopy / bestWrite);
    std::printf("ratio dd / measure + write:  %.2f\n", bestCopy / (bestMeasure + bestWrite));
    return 0;
}

// On-the-fly burning against a plain copy of the same image.
//
// Builds a 600 MB data session (a tree of large and small files), then, on the
// simulated bus at its fastest pace, runs pairs side by side:
//   (a) the on-the-fly write: mkisofs piped into cdrecord by the server's
//       write step (after the image step measured the image, timed apart),
//   (b) the baseline: the same image, made once by mkisofs into a file before
//       the pairs, copied with a plain dd bs=1M to another file on the same
//       file system.
// Both sides write a new file (the drive's image is removed when the medium
// goes in, the copy before each run), start with no dirty pages (sync before
// each run) and do not wait for their own writeback; the sources are in the
// page cache for both. The sides take turns in going first. Prints each pair
// and its ratio baseline / on-the-fly write (1.0: the pipe costs nothing
// beyond a plain copy) and the median of the ratios; the target is at least 0.7.
// A first pair is run and not counted.
//
//   build/bench/burn_otf [MB] [pairs]    (default 600 MB, 7 pairs)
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
#include "burn_bench.h"
#include "figures.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "recording/cdrecord_steps.h"
#include "recording/device_slots.h"
#include "recording/job_context.h"
#include "recording/mkisofs.h"
#include "support/client_recorder.h"
#include "support/temp_dir.h"

namespace {

using bench::program;
using bench::publishBenchConfig;
using bench::run;
using bench::seconds;
using bench::tool;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int shell(const std::string& command) {
    return std::system(command.c_str());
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

struct Times {
    double measure = 0, write = 0;
};

// One session burned on the fly onto a new blank CD-R: the measuring run
// (mkisofs -print-size) and the write (mkisofs | cdrecord), timed apart.
Times burnOnTheFly(const std::string& lyrsim, const std::string& tree) {
    shell(lyrsim + " insert scd0 CD-R > /dev/null");
    ClientRecorder client(1, "bench");
    client.showCdrecord = client.showMkisofs = false;
    Options options;
    options.speed = 48;
    options.rockRidge = 1;
    JobContext job(client, options);
    const JobContext::PinnedConfig pinned(job);
    job.take(JobContext::Device::writer, DeviceSlots::instance().reserveWriter(1, 1));
    job.discInfo.lastSessionStart = job.discInfo.nextSessionStart = 0;
    Times times;
    times.measure = seconds([&] { run_mkisofs(job, tree); });
    times.write = seconds([&] { runCdrecord(job, {true, {tree}}); });
    job.release();
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    const int mb = argc > 1 ? std::atoi(argv[1]) : 600;
    const int pairs = std::max(argc > 2 ? std::atoi(argv[2]) : 7, 1);
    TempDir dir;
    std::filesystem::create_directory(dir.file("sim"));
    setenv("LYRSIM_DIR", dir.file("sim").c_str(), 1);
    const std::string lyrsim = tool("lyrsim");
    const std::string mkisofs = program("genisoimage");
    std::ofstream(dir.file("config")) << "# bench\n";
    publishBenchConfig(dir, mkisofs);
    const std::string tree = dir.file("tree");
    makeTree(tree, mb);
    shell(lyrsim + " reset && " + lyrsim + " pace fast");

    const std::string image = dir.file("image.iso");
    const std::string copy = dir.file("copy.iso");
    if (run({mkisofs, "-quiet", "-R", "-o", image, tree}) != 0) {
        std::fprintf(stderr, "%s could not make the image\n", mkisofs.c_str());
        return 1;
    }
    const std::string dd = program("dd");
    auto copyImage = [&] {
        fs::remove(copy);
        return seconds([&] {
            if (run({dd, "if=" + image, "of=" + copy, "bs=1M", "status=none"}) != 0)
                std::fprintf(stderr, "dd failed\n");
        });
    };

    // One pair not counted: the first runs after the set-up pay for its
    // writeback and for the first use of the tools.
    try {
        burnOnTheFly(lyrsim, tree);
    } catch (const Exception& e) {
        std::fprintf(stderr, "burn failed: %s\n", e.getMessage().cString());
        return 1;
    }
    copyImage();

    std::printf("image of %d MB, %d pairs after one not counted (%s)\n", mb, pairs,
                mkisofs.c_str());
    std::printf("  pair  measure   write  dd copy  dd/write  dd/(measure+write)\n");
    std::vector<double> ratios, totalRatios;
    for (int pair = 0; pair < pairs; pair++) {
        Times otf;
        double baseline = 0;
        try {
            if (pair % 2 == 0) {
                otf = burnOnTheFly(lyrsim, tree);
                baseline = copyImage();
            } else {
                baseline = copyImage();
                otf = burnOnTheFly(lyrsim, tree);
            }
        } catch (const Exception& e) {
            std::fprintf(stderr, "burn failed: %s\n", e.getMessage().cString());
            return 1;
        }
        ratios.push_back(baseline / otf.write);
        totalRatios.push_back(baseline / (otf.measure + otf.write));
        std::printf("  %4d  %6.2f s %5.2f s %6.2f s  %8.2f  %8.2f\n", pair + 1, otf.measure,
                    otf.write, baseline, ratios.back(), totalRatios.back());
        std::fflush(stdout);
    }
    fs::remove(copy);
    std::printf("ratio dd / on-the-fly write: %.2f median (pairs:", median(ratios));
    for (double r : ratios) std::printf(" %.2f", r);
    std::printf(") (target >= 0.70)\n");
    std::printf("ratio dd / measure + write:  %.2f median\n", median(totalRatios));
    return 0;
}

// The image of a session of many small files: what the server's image steps
// cost against the image tool alone.
//
// Builds a session tree of 100,000 small files (100 directories of 1000,
// 100 to 2000 bytes each), then runs pairs side by side:
//   (a) the server's steps of a burn on the fly: the image's mkisofs until
//       it has written the image's size ("measure": the scan and the layout)
//       and the write (that mkisofs piped into cdrecord, on the simulated bus
//       at its fastest pace, which writes the image to a file);
//   (b) the baseline: genisoimage alone, with the same tree options, writing
//       the image to a new file on the same file system.
// Both start with no dirty pages (sync) and the tree in the page cache; the
// sides take turns in going first, after one pair not counted. Prints each
// pair, the ratio (a) / (b) and its median; the target is at most 1.1.
//
//   build/bench/image [files] [pairs]    (default 100000 files, 5 pairs)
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
#include "foundation/process.h"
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

void makeTree(const std::string& root, int files) {
    const std::string bytes(2000, 'b');
    for (int i = 0; i < files; i++) {
        const std::string dir = root + "/dir" + std::to_string(i / 1000);
        if (i % 1000 == 0) fs::create_directories(dir);
        std::ofstream(dir + "/file" + std::to_string(i) + ".txt")
            << std::string_view(bytes).substr(0, 100 + i * 37 % 1900);
    }
}

struct Steps {
    double measure = 0, write = 0;
    double total() const { return measure + write; }
};

// The server's image steps of one session burned on the fly onto a new CD-R.
Steps burnOnTheFly(const std::string& lyrsim, const std::string& tree) {
    std::system((lyrsim + " insert scd0 CD-R > /dev/null").c_str());
    ClientRecorder client(1, "bench");
    client.showCdrecord = client.showMkisofs = false;
    Options options;
    options.speed = 48;
    // Joliet and Rock Ridge, as a session gets them by default; the baseline
    // has the same.
    options.joliet = options.rockRidge = 1;
    JobContext job(client, options);
    job.pinConfig(Config::current());
    job.take(JobContext::Device::writer, DeviceSlots::instance().reserveWriter(1, 1));
    job.discInfo.lastSessionStart = job.discInfo.nextSessionStart = 0;
    Steps steps;
    ::sync();
    const auto start = Clock::now();
    // As the burn job runs them: the image's mkisofs until the image's size
    // is known, then the write.
    const SessionTracks tracks{true, {tree}};
    std::unique_ptr<Process> image = startImage(job, tracks);
    if (!image) run_mkisofs(job, tree);
    const auto measured = Clock::now();
    runCdrecord(job, tracks, std::move(image));
    steps.measure = std::chrono::duration<double>(measured - start).count();
    steps.write = std::chrono::duration<double>(Clock::now() - measured).count();
    job.release();
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
    const int pairs = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
    TempDir dir;
    fs::create_directories(dir.file("sim"));
    setenv("LYRSIM_DIR", dir.file("sim").c_str(), 1);
    const std::string lyrsim = tool("lyrsim");
    const std::string mkisofs = program("genisoimage");
    std::ofstream(dir.file("config")) << "# bench\n";
    publishBenchConfig(dir, mkisofs);
    const std::string tree = dir.file("tree");
    makeTree(tree, files);
    std::system((lyrsim + " reset && " + lyrsim + " pace fast").c_str());

    const std::string image = dir.file("image.iso");
    auto alone = [&] {
        fs::remove(image);
        return seconds([&] {
            if (run({mkisofs, "-quiet", "-joliet", "-follow-links", "-full-iso9660-filenames",
                     "-rational-rock", "-o", image, tree},
                    true) != 0)
                std::fprintf(stderr, "%s failed\n", mkisofs.c_str());
        });
    };
    try {
        burnOnTheFly(lyrsim, tree);
        alone();
        std::printf("session of %d files, %d pairs after one not counted (%s)\n", files, pairs,
                    mkisofs.c_str());
        std::printf("  pair  measure + write = server steps  genisoimage alone  ratio\n");
        std::vector<double> ratios;
        for (int pair = 0; pair < pairs; pair++) {
            Steps server;
            double baseline = 0;
            if (pair % 2 == 0) {
                server = burnOnTheFly(lyrsim, tree);
                baseline = alone();
            } else {
                baseline = alone();
                server = burnOnTheFly(lyrsim, tree);
            }
            ratios.push_back(server.total() / baseline);
            std::printf("  %4d  %5.2f s + %5.2f s = %10.2f s  %15.2f s  %5.2f\n", pair + 1,
                        server.measure, server.write, server.total(), baseline, ratios.back());
            std::fflush(stdout);
        }
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("ratio server steps / genisoimage alone: %.2f median (%.2f-%.2f) "
                    "(target <= 1.10)\n",
                    median(ratios), *low, *high);
    } catch (const Exception& e) {
        std::fprintf(stderr, "burn failed: %s\n", e.getMessage().cString());
        return 1;
    }
    fs::remove(image);
    return 0;
}

#include "recording/scheduling.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/job_texts.h"
#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/service_queue.h"
#include "recording/cdrecord.h"
#include "recording/device_ops.h"
#include "recording/job_context.h"
#include "recording/wait_timing.h"

using namespace std::chrono_literals;
using Device = JobContext::Device;

namespace {

// How often a waiting connection looks for a cancel from its client.
constexpr std::chrono::milliseconds kInputPoll{50};
constexpr int kProbes = 20;
constexpr char kNoDiscTrace[] = "Server::noDisc()";

Mutex queuesMutex;
std::unique_ptr<ServiceQueue> readers GUARDED_BY(queuesMutex);
std::unique_ptr<ServiceQueue> writers GUARDED_BY(queuesMutex);

// The queue, made now when start-up has not made it.
ServiceQueue& made(std::unique_ptr<ServiceQueue>& which) REQUIRES(queuesMutex) {
    if (!which) which = std::make_unique<ServiceQueue>(Config::current()->maxOpenConnections);
    return *which;
}

void logWait(int level, const char* format, int32_t a, int32_t b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    Log::log(level, text);
}

// Sleeps for period, or (unless offline) until the client sends something,
// which is left unread. True when input came.
bool inputWithin(JobClient& client, std::chrono::milliseconds period) {
    const auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
        if (!client.isOffline() && client.clientInputPending()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::this_thread::sleep_for(client.isOffline() ? left : std::min(left, kInputPoll));
    }
}

// One wait step in a queue: until the queue changes, the step is over or
// (unless offline) the client sends something. True when input came.
bool turnOrInput(JobClient& client, const ServiceQueue& queue, uint64_t generation) {
    const auto deadline = std::chrono::steady_clock::now() + waitTiming::scaled(1000ms);
    for (;;) {
        if (!client.isOffline() && client.clientInputPending()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto step = client.isOffline() ? left : std::min(left, kInputPoll);
        if (queue.waitForChange(generation, step)) return false;
    }
}

void waitForDevice(JobContext& job, Device device) {
    const bool reader = device == Device::reader;
    if (reader ? job.holdsReader() : job.holdsWriter()) return;
    const char* cancelled = reader ? kWaitingForReaderCancelled : kWaitingForWriterCancelled;
    const Config& config = job.config();
    const int32_t count = reader ? config.readerCount : config.writerCount;
    if (count < 1) throw Exception("not supported");
    job.enterQueue(device);
    ServiceQueue& queue = reader ? readerQueue() : writerQueue();
    DeviceSlots& slots = DeviceSlots::instance();
    const int32_t number = job.client.connectionNumber();
    for (;;) {
        if (waitForService(job.client, queue, count - 1) != 0) break;
        DeviceReservation held = reader ? slots.reserveReader(number, count)
                                        : slots.reserveWriter(number, count, job.options.writers);
        if (held) {
            job.take(device, std::move(held));
            return;
        }
        // Its turn, but every device is in use: wait on rather than share one.
        Log::log(2, reader ? "no free reader - waiting again" : "no free writer - waiting again");
        if (inputWithin(job.client, waitTiming::scaled(1000ms))) break;
    }
    reader ? job.releaseReader() : job.releaseWriter();
    throw Exception("%s", cancelled);
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

void sleepFor(std::chrono::milliseconds period) {
    std::this_thread::sleep_for(waitTiming::scaled(period));
}

}  // namespace

void createDeviceQueues(int32_t capacity) {
    MutexLock lock(queuesMutex);
    readers = std::make_unique<ServiceQueue>(capacity);
    writers = std::make_unique<ServiceQueue>(capacity);
}

ServiceQueue& readerQueue() {
    MutexLock lock(queuesMutex);
    return made(readers);
}

ServiceQueue& writerQueue() {
    MutexLock lock(queuesMutex);
    return made(writers);
}

int waitForService(JobClient& client, const ServiceQueue& queue, int32_t slots) {
    logWait(2, "Server::waitForService %d", slots);
    const int32_t number = client.connectionNumber();
    uint64_t generation = 0;
    int32_t position = queue.position(number, &generation);
    int32_t previous = position + 1;
    bool cancelled = false;
    while (position > slots) {
        if (position < previous) {
            logWait(3, "Server::waitForService until %d now %d", slots + 1, position + 1);
            client.message("HINT", "rank %d", position - slots);
        }
        cancelled = turnOrInput(client, queue, generation);
        previous = position;
        position = queue.position(number, &generation);
        if (position <= slots || cancelled) break;
    }
    if (cancelled) {
        Log::log(2, "Server::waitForService cancelled");
        return 1;
    }
    logWait(2, "Server::waitForService %d <= %d", position, slots);
    return 0;
}

void waitForReader(JobContext& job) {
    waitForDevice(job, Device::reader);
}

void waitForWriter(JobContext& job) {
    waitForDevice(job, Device::writer);
}

int noDisc(JobContext& job, bool ejectWhenEmpty) {
    for (int i = 0; i < kProbes; i++) {
        // Verbose, so that TEST UNIT READY and its sense data are seen.
        Cdrecord cdrecord(job.config(), job.writerIndex(), nullptr);
        cdrecord.addArg("%s", "-inq");
        cdrecord.addArg("%s", "-V");
        const int status = cdrecord.run();
        Log::debug(kNoDiscTrace, "1 %d", status);
        if (status == 0 && cdrecord.unitReady()) return 0;
        Log::debug(kNoDiscTrace, "2");
        if (cdrecord.mediumAbsent() && cdrecord.trayClosed()) {
            if (i == 0) {
                // The tray may just have closed: look once more.
                Log::debug(kNoDiscTrace, "5");
                sleepFor(1000ms);
                continue;
            }
            if (ejectWhenEmpty) ejectWriter(job);
        }
        Log::debug(kNoDiscTrace, "3");
        if (!cdrecord.becomingReady()) return 1;
        Log::debug(kNoDiscTrace, "4");
        sleepFor(2000ms);
    }
    return 1;
}

void waitForDisc(JobContext& job) {
    const Config& config = job.config();
    JobClient& client = job.client;
    DeviceSlot& slot = job.writerSlot();
    if (config.ejectOnReservation) ejectWriter(job);
    sendInsertDiscText(job);
    if (job.options.burnOffline) {
        client.ok("%s", kBurningOffline);
        client.setOffline();
    } else {
        client.message("HINT", "%s", kHintWriterReserved);
    }
    Log::log(3, "writer reserved - waiting for CD");
    slot.reservedBy = client.connectionNumber();
    slot.deviceState = kDeviceTaken;
    slot.reservedUntil = time(nullptr) + waitTiming::reservationSeconds(config.waitForCD);
    client.writerReserved(job.writerIndex() + 1, config.waitForCD);
    bool cancelled = false;
    bool timedOut = false;
    for (;;) {
        const int empty = noDisc(job, true);
        if (cancelled || timedOut) {
            loadWriter(job);
            throw Exception("%s", cancelled ? kReservationCancelled : kReservationTimeout);
        }
        if (empty == 0) break;
        cancelled = inputWithin(client, waitTiming::scaled(5000ms));
        timedOut = time(nullptr) > slot.reservedUntil;
    }
    client.message("HINT", "%s", kHintDiscDetected);
    job.discInfo.reset();
}

void sendInsertDiscText(JobContext& job) {
    const Config& config = job.config();
    std::unique_ptr<FILE, FileCloser> file(std::fopen(config.waitForCDFile.cString(), "re"));
    if (!file) {
        job.client.message("INFO", "%s", "Please insert a CD-R(W)!");
        return;
    }
    const int32_t writer = job.writerIndex();
    const char* type = config.writerTypes[writer].cString();
    char piece[1024];
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr && !std::feof(file.get())) {
        std::string text = reservationLine(piece, config.waitForCD, writer + 1, type);
        job.client.message("INFO", "%s", text.c_str());
    }
}

std::string reservationLine(std::string_view line, int32_t minutes, int32_t writerNo,
                            std::string_view writerType) {
    std::string text(line);
    auto replaceFirst = [&text](std::string_view what, const std::string& by) {
        size_t at = text.find(what);
        if (at != std::string::npos) text.replace(at, what.size(), by);
    };
    replaceFirst("%d", std::to_string(minutes));
    replaceFirst("$reservedMinutes", std::to_string(minutes));
    replaceFirst("$writerNo", std::to_string(writerNo));
    replaceFirst("$writerType", std::string(writerType));
    return text;
}

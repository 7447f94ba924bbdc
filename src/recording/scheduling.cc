#include "recording/scheduling.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <thread>

#include "common/job_texts.h"
#include "config/config.h"
#include "config/writer_media.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/service_queue.h"
#include "recording/cdrecord.h"
#include "recording/device_ops.h"
#include "recording/job_context.h"
#include "recording/wait_timing.h"
#include "recording/writer_choice.h"

using namespace std::chrono_literals;
using Device = JobContext::Device;

namespace {

// How often a waiting connection looks for a cancel from its client.
constexpr std::chrono::milliseconds kInputPoll{50};
constexpr int kProbes = 20;
constexpr char kNoDiscTrace[] = "Server::noDisc()";
// A probe that answers within this time is never cut short by client input:
// input that came with or just after the command is looked at once the probe
// has answered, so a medium found by it is burned. Real time: it is what a
// drive takes to answer, not a wait of the server's own.
constexpr std::chrono::seconds kProbePatience{1};

// Guards the two pointers, not the queues behind them: readerQueue and writerQueue hand out
// references that are used after this lock is gone, and a ServiceQueue locks its own entries.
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
        // With a client to listen to, a wait of 1000 ms is cut into sleeps of at most 50 ms;
        // offline it is a single sleep.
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
        // A changed queue gives false just like the end of the step, as the caller reads its
        // position again in both cases. The generation must come from the caller's last position
        // call, so that a change made since then ends this wait at once.
        if (queue.waitForChange(generation, step)) return false;
    }
}

void waitForReaderDevice(JobContext& job) {
    if (job.holdsReader()) return;
    const int32_t count = job.config().readerCount;
    if (count < 1) throw Exception("not supported");
    // The wait shows from the queue entry until the reader is taken,
    // including the turns at which none was free yet.
    ConnectionRegistry::Wait shown(job.client.connectionNumber(), QueueKind::reader, "CD");
    job.enterQueue(Device::reader);
    ServiceQueue& queue = readerQueue();
    DeviceSlots& slots = DeviceSlots::instance();
    const int32_t number = job.client.connectionNumber();
    for (;;) {
        if (waitForService(job.client, queue, count - 1) != 0) break;
        ConnectionRegistry::instance().setRank(number, 1);
        if (DeviceReservation held = slots.reserveReader(number, count)) {
            job.take(Device::reader, std::move(held));
            return;
        }
        // Its turn, but every reader is in use: wait on rather than share one.
        Log::log(2, "no free reader - waiting again");
        if (inputWithin(job.client, waitTiming::scaled(1000ms))) break;
    }
    job.releaseReader();
    throw Exception("%s", kWaitingForReaderCancelled);
}

// What the configured writers write and which of them are free, as the
// writer choice takes them.
struct WriterTable {
    int32_t count = 0;
    uint32_t media[DeviceSlots::kCount] = {};
    bool free[DeviceSlots::kCount] = {};

    std::span<const uint32_t> mediaSpan() const { return {media, static_cast<size_t>(count)}; }
    std::span<const bool> freeSpan() const { return {free, static_cast<size_t>(count)}; }
};

WriterTable writerTable(const Config& config, bool freeNow) {
    WriterTable table;
    table.count = std::clamp(config.writerCount, 0, DeviceSlots::kCount);
    const DeviceSlots& slots = DeviceSlots::instance();
    for (int32_t i = 0; i < table.count; i++) {
        table.media[i] = writerMediaAt(config, i);
        table.free[i] = !freeNow || slots.writer(i).deviceState == kDeviceFree;
    }
    return table;
}

// A writer outside the job's writers (Options::writers, bit i for writer
// i + 1) counts as one that writes nothing.
void allowOnly(WriterTable& table, uint32_t writers) {
    for (int32_t i = 0; i < table.count && i < 32; i++)
        if ((writers & (1u << i)) == 0) table.media[i] = 0;
}

bool holdsWriter(const WriterTable& table, int32_t number) {
    const DeviceSlots& slots = DeviceSlots::instance();
    for (int32_t i = 0; i < table.count; i++)
        if (slots.writer(i).reservedBy == number) return true;
    return false;
}

// The rule's choice for the connection now. The connections before it in
// the writer queue that wait for another medium and hold no writer choose
// first, in their order, so that a job never takes the writer an earlier
// job of another kind could take now; those of its own kind keep their order
// by their places in line.
WriterChoice writerNow(const Config& config, int32_t number, int32_t medium, int32_t requested,
                       uint32_t writers) {
    WriterTable table = writerTable(config, true);
    const int32_t kind = writerQueueKind(medium, requested);
    for (const ServiceQueue::Entry& entry : writerQueue().entries()) {
        if (entry.number == number) break;
        if (entry.kind == kind || holdsWriter(table, entry.number)) continue;
        WriterChoice earlier = chooseWriter(kindMedium(entry.kind), table.mediaSpan(),
                                            table.freeSpan(), kindRequested(entry.kind));
        if (earlier.action == WriterChoice::Action::take) table.free[earlier.writer] = false;
    }
    allowOnly(table, writers);
    return chooseWriter(medium, table.mediaSpan(), table.freeSpan(), requested);
}

}  // namespace

void refuseImpossibleWriter(JobContext& job) {
    const Config& config = job.config();
    if (config.writerCount < 1) throw Exception("not supported");
    // A medium no writer can write, or the asked-for writer cannot, or none
    // the client's class may use, is refused before any wait.
    const WriterChoice possible =
        writerPossible(config, job.options.medium, job.options.writer, job.options.writers);
    if (possible.action == WriterChoice::Action::refuse) {
        job.releaseWriter();
        throw Exception("%s", possible.refusal.c_str());
    }
}

namespace {

void waitForWriterDevice(JobContext& job) {
    if (job.holdsWriter()) return;
    refuseImpossibleWriter(job);
    const Config& config = job.config();
    const int32_t medium = job.options.medium;
    const int32_t requested = job.options.writer;
    WriterTable all = writerTable(config, false);
    allowOnly(all, job.options.writers);
    const int32_t serving =
        requested > 0 ? 1
                      : static_cast<int32_t>(std::count_if(
                            all.media, all.media + all.count,
                            [medium](uint32_t media) { return writerServes(media, medium); }));
    // The wait shows from the queue entry until the writer is taken,
    // including the turns at which none for the medium was free yet.
    ConnectionRegistry::Wait shown(job.client.connectionNumber(), QueueKind::writer,
                                   mediumName(medium));
    job.enterQueue(Device::writer);
    ServiceQueue& queue = writerQueue();
    const int32_t number = job.client.connectionNumber();
    for (;;) {
        // Its turn comes among the connections waiting for the same medium.
        if (waitForService(job.client, queue, serving - 1) != 0) break;
        ConnectionRegistry::instance().setRank(number, 1);
        const WriterChoice choice =
            writerNow(config, number, medium, requested, job.options.writers);
        if (choice.action == WriterChoice::Action::take) {
            if (DeviceReservation held =
                    DeviceSlots::instance().reserveWriterAt(number, choice.writer)) {
                job.take(Device::writer, std::move(held));
                return;
            }
            continue;  // another connection took it first: choose again
        }
        // Its turn, but no writer for its medium is free: wait on rather than share one.
        Log::log(2, "no free writer - waiting again");
        if (inputWithin(job.client, waitTiming::scaled(1000ms))) break;
    }
    job.releaseWriter();
    throw Exception("%s", kWaitingForWriterCancelled);
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

void sleepFor(std::chrono::milliseconds period) {
    std::this_thread::sleep_for(waitTiming::scaled(period));
}

}  // namespace

WriterChoice writerPossible(const Config& config, int32_t medium, int32_t requested,
                            uint32_t writers) {
    WriterTable all = writerTable(config, false);
    allowOnly(all, writers);
    return chooseWriter(medium, all.mediaSpan(), all.freeSpan(), requested);
}

// Destroys queues made earlier together with their entries, so no reference from readerQueue or
// writerQueue may still be in use.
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

const char* mediumName(int32_t medium) {
    switch (medium) {
        case kMediumDVDplusRW: return "DVD+RW";
        case kMediumDVDplusR: return "DVD+R";
        default: return "CD";
    }
}

int waitForService(JobClient& client, const ServiceQueue& queue, int32_t slots, QueueKind kind,
                   std::string_view medium) {
    logWait(2, "Server::waitForService %d", slots);
    const int32_t number = client.connectionNumber();
    ConnectionRegistry& registry = ConnectionRegistry::instance();
    ConnectionRegistry::Wait shown(number, kind, std::string(medium));
    uint64_t generation = 0;
    int32_t position = queue.position(number, &generation);
    int32_t previous = position + 1;
    bool cancelled = false;
    while (position > slots) {
        registry.setRank(number, position - slots);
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
    waitForReaderDevice(job);
}

void waitForWriter(JobContext& job) {
    waitForWriterDevice(job);
}

int noDisc(JobContext& job, bool ejectWhenEmpty, const Process::CancelCheck& cancel) {
    for (int i = 0; i < kProbes; i++) {
        // Verbose, so that TEST UNIT READY and its sense data are seen.
        Cdrecord cdrecord(job.config(), job.writerIndex(), nullptr);
        cdrecord.addArg("%s", "-inq");
        cdrecord.addArg("%s", "-V");
        const auto started = std::chrono::steady_clock::now();
        const Process::CancelCheck patient = [&] {
            return std::chrono::steady_clock::now() - started >= kProbePatience && cancel();
        };
        const int status = cdrecord.run(deviceCommandLimit(), {}, cancel ? patient : cancel);
        Log::debug(kNoDiscTrace, "1 %d", status);
        if (status == Process::kCancelled) return kProbeCancelled;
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
    // Input from the client also ends a probe that is still running.
    const Process::CancelCheck input = [&client] {
        return !client.isOffline() && client.clientInputPending();
    };
    for (;;) {
        // After a cancel or the end of the time the drive is probed once
        // more, without the check: the input is still there.
        const int empty = noDisc(job, true, cancelled || timedOut ? Process::CancelCheck() : input);
        if (empty == kProbeCancelled) cancelled = true;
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
    // Further occurrences stay as they are: "%d min, writer $writerNo, %d" with 5 and 2 becomes "5
    // min, writer 2, %d". The type goes in last, so its text is not searched for placeholders.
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

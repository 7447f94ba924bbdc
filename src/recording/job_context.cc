/*
 * Gives the steps of a job their pinned configuration and held devices, and throws an "internal
 * error" where one is absent instead of following a null pointer. While a job waits, enterQueue
 * records its place and take stores the reserved device. The release methods undo both, and the
 * two queue flags pair each enqueue with one leave.
 */
#include "recording/job_context.h"

#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/service_queue.h"
#include "recording/scheduling.h"
#include "recording/writer_choice.h"

namespace {

// Returns the member it was given, not a copy, so ownership stays with the JobContext.
const DeviceReservation& held(const DeviceReservation& reservation, const char* what) {
    if (!reservation) throw Exception("internal error in JobContext: no %s", what);
    return reservation;
}

}  // namespace

const Config& JobContext::config() const {
    if (!config_) throw Exception("internal error in JobContext: no configuration");
    return *config_;
}

JobContext::PinnedConfig::PinnedConfig(JobContext& job) : job_(job) {
    job_.pinConfig(Config::current());
}

int32_t JobContext::readerIndex() const {
    return held(reader_, "reader").index();
}

int32_t JobContext::writerIndex() const {
    return held(writer_, "writer").index();
}

DeviceSlot& JobContext::readerSlot() const {
    return held(reader_, "reader").slot();
}

DeviceSlot& JobContext::writerSlot() const {
    return held(writer_, "writer").slot();
}

void JobContext::releaseReader() {
    reader_.release();
    if (inReaderQueue_) readerQueue().leave(client.connectionNumber());
    inReaderQueue_ = false;
}

// Clearing the flag makes a second call do nothing, so the destructor may run after an explicit
// release.
void JobContext::releaseWriter() {
    writer_.release();
    if (inWriterQueue_) writerQueue().leave(client.connectionNumber());
    inWriterQueue_ = false;
}

void JobContext::release() {
    releaseWriter();
    releaseReader();
}

void JobContext::enterQueue(Device device) {
    // A repeated wait keeps the place it has and adds no second entry.
    if (inQueue(device)) return;
    if (device == Device::reader) {
        readerQueue().enqueue(client.connectionNumber());
        inReaderQueue_ = true;
    } else {
        // Connections wait in line with those that need the same medium and writer.
        writerQueue().enqueue(client.connectionNumber(),
                              writerQueueKind(options.medium, options.writer));
        inWriterQueue_ = true;
    }
}

void JobContext::take(Device device, DeviceReservation reservation) {
    (device == Device::reader ? reader_ : writer_) = std::move(reservation);
}

// The state a recording job keeps for its connection.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "recording/device_slots.h"
#include "recording/disc_info.h"
#include "recording/job_client.h"
#include "recording/options.h"

class Config;

// One per connection (the connection handler owns it), used by that
// connection's thread only: the client the jobs report to, its options, the
// data of the medium in its writer, the reader and writer it holds with its
// places in their queues, and the times the record lines show.
//
// A job enters a queue by waiting for its device (waitForReader,
// waitForWriter) and leaves it by release(), which frees the devices first:
// a connection leaves a queue only after it has given its device back, so
// the next one in the queue always finds a free device. The destructor
// releases whatever is still held.
//
// A job works with the configuration that was active when it started: it
// pins that snapshot (PinnedConfig) and every step reads config(), so a
// reload during a long burn changes none of the tools, files or device
// tables of a job already running; the next job pins the new one.
class JobContext {
  public:
    JobContext(JobClient& client, Options& options) : client(client), options(options) {}
    JobContext(const JobContext&) = delete;
    JobContext& operator=(const JobContext&) = delete;
    ~JobContext() { release(); }

    JobClient& client;
    Options& options;
    DiscInfo discInfo;
    time_t jobStartTime = 0;    // when the burn was asked for
    time_t writeStartTime = 0;  // when the writer was obtained or the last write began

    // The pinned configuration; throws "internal error in JobContext: no
    // configuration" outside a job.
    const Config& config() const;
    // Pins `config` for the steps that follow (tests pin one of their own).
    void pinConfig(std::shared_ptr<const Config> config) { config_ = std::move(config); }
    void unpinConfig() { config_.reset(); }

    // Pins the active configuration for one job, until the end of the scope.
    class PinnedConfig {
      public:
        explicit PinnedConfig(JobContext& job);
        ~PinnedConfig() { job_.unpinConfig(); }
        PinnedConfig(const PinnedConfig&) = delete;
        PinnedConfig& operator=(const PinnedConfig&) = delete;

      private:
        JobContext& job_;
    };

    bool holdsReader() const { return static_cast<bool>(reader_); }
    bool holdsWriter() const { return static_cast<bool>(writer_); }
    // The index of the held reader / writer in its table; throw "internal
    // error in JobContext: no reader" / "...: no writer" when none is held.
    int32_t readerIndex() const;
    int32_t writerIndex() const;
    // The slot record of the held device, with the same errors.
    DeviceSlot& readerSlot() const;
    DeviceSlot& writerSlot() const;

    // Frees the reader (the writer), then leaves the reader (writer) queue;
    // nothing for what is not held. Never throws.
    void releaseReader();
    void releaseWriter();
    // Both: the writer first.
    void release();

    // For the waits of the scheduling: the connection is in the queue from
    // enterQueue on; take() hands it the device the wait reserved.
    enum class Device { reader, writer };
    void enterQueue(Device device);
    bool inQueue(Device device) const {
        return device == Device::reader ? inReaderQueue_ : inWriterQueue_;
    }
    void take(Device device, DeviceReservation reservation);

  private:
    std::shared_ptr<const Config> config_;
    DeviceReservation reader_;
    DeviceReservation writer_;
    bool inReaderQueue_ = false;
    bool inWriterQueue_ = false;
};

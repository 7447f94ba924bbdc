// The reader and writer slot tables: what each configured device is doing,
// which connection holds it and how far its current step has come.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "config/config.h"

// What a device is doing (DeviceSlot::deviceState).
enum DeviceState : int32_t {
    kDeviceFree = 0,
    kDeviceTaken = 1,  // handed to a connection, reserved and waiting for a medium
    kDeviceBlanking = 2,
    kDeviceMakingImage = 3,
    kDeviceWriting = 4,
    kDeviceFixating = 5,
    kDeviceVerifying = 6,
    kDeviceReading = 7,  // reader slots only
};

// One device. Its fields are written by the one connection that holds the
// device and read by any thread (the spool's write pause, the status pages)
// without a lock; each field is atomic on its own, so a reader may see a value
// from just before or just after a step change, never a torn one.
struct DeviceSlot {
    std::atomic<int32_t> fifoPercent{100};  // fill of the writing tool's buffer
    std::atomic<int32_t> reservedBy{0};     // number of the connection holding it; 0: none
    std::atomic<int32_t> deviceState{kDeviceFree};
    std::atomic<int32_t> progress{0};      // of the current step, 0 to 100
    std::atomic<time_t> reservedUntil{0};  // end of the reservation
    // For the status pages' view of a job: when the connection took the
    // device, when the current step began (milliseconds since the epoch),
    // and the size of what the step works through in MB (0: not known).
    std::atomic<time_t> takenAt{0};
    std::atomic<int64_t> stepStartedMs{0};
    std::atomic<int32_t> stepSizeMB{0};

    // Starts a step: progress 0, the step's start time now, its size unknown,
    // then the state.
    void beginStep(int32_t state);
    // Back to the state of a device nobody has used yet; the state last, so
    // that whoever takes the free slot finds its other fields clean.
    void reset();
};

// A device held by one connection. Destroying it (at the end of the job,
// by any path) frees the device; it can be moved, not copied.
class DeviceReservation {
  public:
    DeviceReservation() = default;
    DeviceReservation(DeviceReservation&& other) noexcept;
    DeviceReservation& operator=(DeviceReservation&& other) noexcept;
    ~DeviceReservation() { release(); }

    explicit operator bool() const { return slot_ != nullptr; }
    // The device's index in its table (writer number i); -1 when none is held.
    int32_t index() const { return index_; }
    // The held device's record; only valid while one is held.
    DeviceSlot& slot() const { return *slot_; }
    // Frees the device now; nothing when none is held.
    void release();

  private:
    friend class DeviceSlots;
    DeviceReservation(DeviceSlot* slot, int32_t index) : slot_(slot), index_(index) {}

    DeviceSlot* slot_ = nullptr;
    int32_t index_ = -1;
};

// The two tables, Config::kMaxDevices records each, of which only the first
// readerCount / writerCount are used. One process-wide instance; the search
// for a free device is a compare-and-swap on its state, so two connections
// can never take the same one and no lock is needed.
class DeviceSlots {
  public:
    static constexpr int kCount = Config::kMaxDevices;

    static DeviceSlots& instance();

    // Takes the first free reader / writer among the first `count` for the
    // connection: its state becomes kDeviceTaken and reservedBy the number.
    // An empty reservation when every one of them is in use.
    DeviceReservation reserveReader(int32_t connection, int32_t count);
    DeviceReservation reserveWriter(int32_t connection, int32_t count);
    // Takes writer `index` (< kCount) for the connection when it is free; an
    // empty reservation when it is in use.
    DeviceReservation reserveWriterAt(int32_t connection, int32_t index);

    // Read access for the status pages and tests; index < kCount.
    DeviceSlot& reader(int32_t index) { return readers_[index]; }
    DeviceSlot& writer(int32_t index) { return writers_[index]; }
    const DeviceSlot& reader(int32_t index) const { return readers_[index]; }
    const DeviceSlot& writer(int32_t index) const { return writers_[index]; }

    // True while one of the first `count` writers is writing a medium and has
    // not finished it (progress 99 or less): the spool pauses its writes then.
    bool writerIsWriting(int32_t count) const;
    // The number (1-based) of the first of them that is so writing; 0: none.
    int32_t writingWriter(int32_t count) const;
    // The same for the active configuration's writerCount.
    static bool activeWriterIsWriting();

    // Every record back to its first state (tests).
    void reset();

  private:
    DeviceSlots() = default;
    static DeviceReservation reserve(DeviceSlot* table, int32_t connection, int32_t count);

    DeviceSlot readers_[kCount];
    DeviceSlot writers_[kCount];
};

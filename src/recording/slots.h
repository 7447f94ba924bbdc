// The reader and writer slot tables: what each configured device is doing, who
// reserved it and how far its current step has come.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

class Server;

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
    std::atomic<int32_t> fifoPercent{100};     // fill of the writing tool's buffer
    std::atomic<Server*> reservedBy{nullptr};  // the connection that reserved the writer
    std::atomic<int32_t> deviceState{kDeviceFree};
    std::atomic<int32_t> progress{0};      // of the current step, 0 to 100
    std::atomic<time_t> reservedUntil{0};  // end of the reservation

    // Back to the state of a device nobody has used yet.
    void reset();
};

inline constexpr int kMaxSlots = 10;

// The two tables; only the first readerCount / writerCount records are used.
// Index i of writerSlots describes writer number i.
extern DeviceSlot readerSlots[kMaxSlots];
extern DeviceSlot writerSlots[kMaxSlots];

// Guard the search for a free slot of each table (not the fields themselves).
extern std::mutex readerSlotMutex;
extern std::mutex writerSlotMutex;

/*
 * Hands out reader and writer slots to connections and frees them again. A slot is claimed by an
 * atomic exchange of its state from free to taken, so two connections cannot get the same one, and
 * a movable DeviceReservation then owns it until its release resets it. The queries about writing
 * read the slots' state and progress without claiming anything.
 */
#include "recording/device_slots.h"

#include <algorithm>
#include <chrono>
#include <utility>

void DeviceSlot::beginStep(int32_t state) {
    progress = 0;
    stepSizeMB = 0;
    stepStartedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Set last, so the new state does not appear together with the progress of the step before.
    deviceState = state;
}

void DeviceSlot::reset() {
    fifoPercent = 100;
    reservedBy = 0;
    progress = 0;
    reservedUntil = 0;
    takenAt = 0;
    stepStartedMs = 0;
    stepSizeMB = 0;
    // Freed last: from here another connection may claim the slot, and a later store would wipe
    // what it has written.
    deviceState = kDeviceFree;
}

// The source is left empty, so its own release does nothing and the slot is reset only once.
DeviceReservation::DeviceReservation(DeviceReservation&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), index_(std::exchange(other.index_, -1)) {}

DeviceReservation& DeviceReservation::operator=(DeviceReservation&& other) noexcept {
    // Without this check, assigning a reservation to itself would free the slot it holds.
    if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, nullptr);
        index_ = std::exchange(other.index_, -1);
    }
    return *this;
}

void DeviceReservation::release() {
    if (slot_ == nullptr) return;
    slot_->reset();
    slot_ = nullptr;
    index_ = -1;
}

DeviceSlots& DeviceSlots::instance() {
    static DeviceSlots slots;
    return slots;
}

DeviceReservation DeviceSlots::reserve(DeviceSlot* table, int32_t connection, int32_t count) {
    count = std::clamp(count, 0, kCount);
    for (int32_t i = 0; i < count; i++) {
        // Set anew in each round, because a failed exchange overwrites it with the state it found.
        int32_t expected = kDeviceFree;
        if (table[i].deviceState.compare_exchange_strong(expected, kDeviceTaken)) {
            table[i].reservedBy = connection;
            table[i].takenAt = std::time(nullptr);
            return DeviceReservation(&table[i], i);
        }
    }
    return {};
}

DeviceReservation DeviceSlots::reserveReader(int32_t connection, int32_t count) {
    return reserve(readers_, connection, count);
}

DeviceReservation DeviceSlots::reserveWriter(int32_t connection, int32_t count) {
    return reserve(writers_, connection, count);
}

DeviceReservation DeviceSlots::reserveWriterAt(int32_t connection, int32_t index) {
    // The bound is the size of the table, not a configured number of writers.
    if (index < 0 || index >= kCount) return {};
    int32_t expected = kDeviceFree;
    if (!writers_[index].deviceState.compare_exchange_strong(expected, kDeviceTaken)) return {};
    writers_[index].reservedBy = connection;
    return DeviceReservation(&writers_[index], index);
}

bool DeviceSlots::writerIsWriting(int32_t count) const {
    return writingWriter(count) != 0;
}

// Returns the index plus one, so that 0 can mean none. A writer whose progress has reached 100 no
// longer counts: with writer 0 writing at 100 and writer 1 at 40, the result is 2.
int32_t DeviceSlots::writingWriter(int32_t count) const {
    count = std::clamp(count, 0, kCount);
    for (int32_t i = 0; i < count; i++)
        if (writers_[i].deviceState == kDeviceWriting && writers_[i].progress <= 99) return i + 1;
    return 0;
}

bool DeviceSlots::activeWriterIsWriting() {
    return instance().writerIsWriting(Config::current()->writerCount);
}

void DeviceSlots::reset() {
    for (DeviceSlot& slot : readers_) slot.reset();
    for (DeviceSlot& slot : writers_) slot.reset();
}

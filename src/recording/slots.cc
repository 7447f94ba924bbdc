/*
 * Holds the slot tables; reset stores field by field, so other threads can see a half-reset slot.
 */
#include "recording/slots.h"

DeviceSlot readerSlots[kMaxSlots];
DeviceSlot writerSlots[kMaxSlots];
std::mutex readerSlotMutex;
std::mutex writerSlotMutex;

void DeviceSlot::reset() {
    fifoPercent = 100;
    reservedBy = nullptr;
    deviceState = kDeviceFree;
    progress = 0;
    reservedUntil = 0;
}

/*
 * Keeps one table of live connections, keyed by their number, and hands out copies of it.
 * Entering, naming the user, waiting and leaving each edit the table under its mutex, and an
 * update for a number not in the table changes nothing. The devices a connection holds are not
 * stored here; snapshot looks them up in the device slots for each copy.
 */
#include "recording/connection_registry.h"

#include "recording/device_slots.h"

namespace {

// The index of the first slot of the table that the connection holds, or -1.
int32_t heldBy(const DeviceSlot& (DeviceSlots::*slot)(int32_t) const, int32_t number) {
    const DeviceSlots& slots = DeviceSlots::instance();
    for (int32_t i = 0; i < DeviceSlots::kCount; i++) {
        const DeviceSlot& s = (slots.*slot)(i);
        // The state is checked as well as the number because reserving a slot sets its state
        // before reservedBy, and resetting it clears reservedBy before the state.
        if (s.deviceState != kDeviceFree && s.reservedBy == number) return i;
    }
    return -1;
}

}  // namespace

const char* queueKindName(QueueKind kind) {
    switch (kind) {
        case QueueKind::session: return "session";
        case QueueKind::writer: return "writer";
        case QueueKind::reader: return "reader";
        case QueueKind::none: break;
    }
    return "";
}

ConnectionRegistry& ConnectionRegistry::instance() {
    static ConnectionRegistry registry;
    return registry;
}

void ConnectionRegistry::enter(int32_t number, std::string peerAddress, time_t startTime) {
    ConnectionEntry entry;
    entry.number = number;
    entry.user = "unknown";
    entry.peerAddress = std::move(peerAddress);
    entry.startTime = startTime;
    MutexLock lock(mutex_);
    // Entering a number that is already present replaces its whole entry, including any wait
    // recorded there.
    entries_[number] = std::move(entry);
}

void ConnectionRegistry::setUser(int32_t number, const std::string& user) {
    MutexLock lock(mutex_);
    auto entry = entries_.find(number);
    if (entry != entries_.end() && entry->second.user != user) entry->second.user = user;
}

void ConnectionRegistry::leave(int32_t number) {
    MutexLock lock(mutex_);
    entries_.erase(number);
}

bool ConnectionRegistry::beginWait(int32_t number, QueueKind kind, std::string medium) {
    MutexLock lock(mutex_);
    auto entry = entries_.find(number);
    // A refused wait leaves the running one untouched, and its false result keeps the inner Wait
    // object from ending the outer wait.
    if (kind == QueueKind::none || entry == entries_.end() ||
        entry->second.waitingFor != QueueKind::none)
        return false;
    entry->second.waitingFor = kind;
    entry->second.waitingSince = time(nullptr);
    entry->second.rank = 0;
    entry->second.medium = std::move(medium);
    return true;
}

void ConnectionRegistry::setRank(int32_t number, int32_t rank) {
    MutexLock lock(mutex_);
    auto entry = entries_.find(number);
    if (entry != entries_.end()) entry->second.rank = rank;
}

void ConnectionRegistry::endWait(int32_t number) {
    MutexLock lock(mutex_);
    auto entry = entries_.find(number);
    if (entry == entries_.end()) return;
    entry->second.waitingFor = QueueKind::none;
    entry->second.waitingSince = 0;
    entry->second.rank = 0;
    entry->second.medium.clear();
}

std::vector<ConnectionEntry> ConnectionRegistry::snapshot() const {
    std::vector<ConnectionEntry> copy;
    {
        MutexLock lock(mutex_);
        copy.reserve(entries_.size());
        for (const auto& [number, entry] : entries_) copy.push_back(entry);
    }
    // The mutex is released by now, so the slot lookups hold up no connection, and a slot may have
    // changed hands since the entries were copied.
    for (ConnectionEntry& entry : copy) {
        entry.reader = heldBy(&DeviceSlots::reader, entry.number);
        entry.writer = heldBy(&DeviceSlots::writer, entry.number);
    }
    return copy;
}

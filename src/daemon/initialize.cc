#include "daemon/initialize.h"

#include <cstdlib>

#include "config/config.h"
#include "foundation/log.h"
#include "protocol/accounts.h"
#include "protocol/connection_counters.h"
#include "recording/device_slots.h"
#include "recording/scheduling.h"
#include "spool/store.h"
#include "web/status.h"

namespace {

// The start-up steps that need a sound configuration: the Store and the
// accounts. Run by initializeProtocol, or later by the status page once a reload has
// mended the configuration error of the start.
void completeStartup() {
    std::shared_ptr<const Config> config = Config::current();
    ConnectionCounters::configError = config->error.has_value();
    if (ConnectionCounters::configError) return;
    Log::log(
        1, emptyString.append("CD-writer used: \"")->append(config->writerTypes[0])->append("\""));
    createDeviceQueues(config->maxOpenConnections);
    Store::installWritingCheck(&DeviceSlots::activeWriterIsWriting);
    try {
        Store::start();
    } catch (const Exception& e) {
        Log::log(1, e.getMessage().cString());
    }
    createAccounts(config->accountsFile);
}

}  // namespace

void initializeProtocol() {
    const char* path = std::getenv("PATH");
    Log::info("PATH=%s", path ? path : "");
    Config::reload();
    std::shared_ptr<const Config> config = Config::current();
    ConnectionCounters::configError = config->error.has_value();
    Status::start(&completeStartup);
    if (ConnectionCounters::configError) {
        Log::log(1,
                 emptyString.append("configuration error: ")->append(config->error->getMessage()));
        return;
    }
    completeStartup();
}

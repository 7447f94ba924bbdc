// The start-up of the recording protocol.
#pragma once

// Once, in the main thread before the first connection: logs PATH, reloads
// the configuration, sets ConnectionCounters::configError, and while the
// configuration is sound logs the writer used, makes the device queues,
// starts the Store and opens the accounts. With an error, the status page
// completes these steps once a reload has mended it.
void initializeProtocol();

/*
 * Closes a client's session, removes its temporary spool directory and writes project lines to
 * their file.
 */
#include "protocol/client_state.h"

#include "foundation/exception.h"
#include "foundation/log.h"
#include "spool/session.h"
#include "spool/store.h"

ClientSession::ClientSession() = default;

// Defined here, where Session is a complete type, because the unique_ptr must be able to delete
// it.
ClientSession::~ClientSession() = default;

void ClientSession::close() {
    open.reset();
}

void ClientSession::removeAutoSession() {
    if (!autoSessionName) return;
    if (Store* store = Store::current()) {
        try {
            store->remove(autoSessionName->view());
        } catch (const Exception& e) {
            Log::log(
                1,
                emptyString.append("ClientSession::removeAutoSession: ")->append(e.getMessage()));
        }
    }
    // Reached after a failed removal or without a store too, so the removal is not tried again.
    autoSessionName.reset();
}

void ProjectRecorder::record(const char* line) const {
    std::fputs(line, file.get());
    std::fputc('\n', file.get());
}

/*
 * Keeps one TLS server context for the process and hands it to the transport of each new
 * connection. A configuration change is noticed when the next connection arrives, not when it is
 * published: currentContext() compares the active configuration with the remembered one and loads
 * again when they differ. load() fills both fields, while keepForCurrent() moves only the
 * remembered configuration forward.
 */
#include "daemon/tls_port.h"

#include <algorithm>

#include "config/config.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/socket.h"
#include "foundation/tls.h"
#include "recording/wait_timing.h"

namespace {

// The certificate in use and the configuration it was last loaded for (or
// tried: a failed load is not tried again before the next reload).
struct Loaded {
    Mutex mutex;
    std::shared_ptr<const TlsServerContext> context GUARDED_BY(mutex);
    std::shared_ptr<const Config> config GUARDED_BY(mutex);
};

Loaded& loaded() {
    static Loaded* instance = new Loaded;  // used by connection threads until the process ends
    return *instance;
}

std::shared_ptr<const TlsServerContext> loadFor(const Config& config) {
    return TlsServerContext::load(config.tlsCertificate.cString(), config.tlsKey.cString());
}

std::shared_ptr<const TlsServerContext> currentContext() {
    std::shared_ptr<const Config> config = Config::current();
    Loaded& state = loaded();
    // Held through the load, so that connections arriving together after a reload wait for one
    // result instead of each loading.
    MutexLock lock(state.mutex);
    // Compares pointers, not contents, so a newly published configuration counts as a change even
    // when it names the same files. Holding the old one also keeps its address from being reused.
    if (state.config != config) {
        state.config = config;
        try {
            state.context = loadFor(*config);
            Log::log(
                1,
                emptyString.append("TLS certificate loaded from ")->append(config->tlsCertificate));
        } catch (const Exception& e) {
            Log::log(1, emptyString.append(e.getMessage())
                            ->append(", the certificate loaded before stays in use"));
        }
    }
    return state.context;
}

}  // namespace

namespace tlsPort {

std::chrono::milliseconds handshakeLimit() {
    // If scaled() divides by 10, 10000 ms becomes 1000 and is raised to 2000.
    return std::max(waitTiming::scaled(kHandshakeLimit), kMinHandshakeLimit);
}

void load() {
    std::shared_ptr<const Config> config = Config::current();
    // Loaded before the state is touched: when this throws, the remembered pair stays as it was.
    std::shared_ptr<const TlsServerContext> context = loadFor(*config);
    Loaded& state = loaded();
    MutexLock lock(state.mutex);
    state.context = std::move(context);
    state.config = std::move(config);
}

void keepForCurrent() {
    std::shared_ptr<const Config> config = Config::current();
    Loaded& state = loaded();
    MutexLock lock(state.mutex);
    // Without a context nothing is marked, so the next connection still loads.
    if (state.context) state.config = std::move(config);
}

std::unique_ptr<Socket> socketFor(int fd) {
    return std::make_unique<Socket>(fd, std::make_unique<TlsTransport>(fd, currentContext()));
}

bool handshake(Socket& socket) {
    auto& transport = static_cast<TlsTransport&>(socket.transport());
    const std::string failure = transport.handshake(handshakeLimit());
    if (failure.empty()) {
        Log::detail("TLS handshake done, %s", transport.protocol().c_str());
        return true;
    }
    Log::log(1, emptyString.append("TLS handshake with ")
                    ->append(socket.getPeerName())
                    ->append(" failed: ")
                    ->append(failure.c_str())
                    ->append(", connection closed"));
    return false;
}

}  // namespace tlsPort

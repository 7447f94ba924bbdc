#include <memory>
#include <mutex>

#include "config/config.h"

void Config::reload() {
    static std::mutex reloading;
    std::lock_guard<std::mutex> lock(reloading);
    auto next = std::make_shared<Config>(*current());
    next->error.reset();
    try {
        next->load();
    } catch (const Exception& e) {
        next->error = e;
    }
    publish(std::move(next));
}

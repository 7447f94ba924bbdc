#include "config/config.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.h"
#include "config/users.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/process.h"

namespace {

const char* configFileFromEnvironment() {
    const char* path = std::getenv("LyrserverConfig");
    return path ? path : "/etc/Lyrserver/config";
}

// A relative path below the working directory of start-up, so that the
// directory of the configuration is never empty or relative; none when the
// working directory cannot be named.
std::optional<std::string> absolutePath(const char* path) {
    if (path[0] == '/') return std::string(path);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    std::string absolute(cwd);
    if (absolute.back() != '/') absolute += '/';
    return absolute + path;
}

// The active configuration. A plain mutex guards the pointer (taking a copy of
// a shared_ptr is short); the configuration it points to is never changed.
struct Active {
    Mutex mutex;
    std::shared_ptr<const Config> config GUARDED_BY(mutex);

    std::shared_ptr<const Config> load() {
        MutexLock lock(mutex);
        return config;
    }
    // Returns the previous configuration so that the caller drops it after the
    // lock is released (its destructor may be long).
    std::shared_ptr<const Config> exchange(std::shared_ptr<const Config> next) {
        MutexLock lock(mutex);
        config.swap(next);
        return next;
    }
};

Active& active() {
    static auto* a = new Active();  // never destroyed: threads may read it during exit
    return *a;
}

}  // namespace

ItemValue::ItemValue(Object* value) : value_(take(std::unique_ptr<Object>(value))) {}

ItemValue& ItemValue::operator=(std::unique_ptr<Object> value) {
    value_ = take(std::move(value));
    return *this;
}

const Object* ItemValue::get() const {
    return std::visit([](const auto& v) -> const Object* { return &v; }, value_);
}

std::variant<Integer, Boolean, String> ItemValue::take(std::unique_ptr<Object> value) {
    if (auto* i = dynamic_cast<const Integer*>(value.get())) return Integer(i->intValue());
    if (auto* b = dynamic_cast<const Boolean*>(value.get())) return Boolean(b->booleanValue());
    if (auto* s = dynamic_cast<String*>(value.get())) return std::move(*s);
    throw Exception("invalid item value");
}

Config::Config() { construct(configFileFromEnvironment()); }

Config::Config(const char* configFilePath) { construct(configFilePath); }

std::shared_ptr<const Config> Config::current() {
    std::shared_ptr<const Config> c = active().load();
    if (c) return c;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!active().load()) publish(std::make_shared<Config>());
    });
    return active().load();
}

void Config::publish(std::shared_ptr<Config> next) {
    Log::configure(next->logLevel, std::string(next->debug.cString()));
    Process::configure({next->debug.cString(), next->logDir.cString()});
    std::shared_ptr<const Config> previous = active().exchange(std::move(next));
}

void Config::construct(const char* configFilePath) {
    // configDir stays empty when the path cannot be made absolute: pages are
    // then not served at all rather than looked up below an unknown directory.
    std::optional<std::string> absolute = absolutePath(configFilePath);
    configFile = absolute ? absolute->c_str() : configFilePath;
    if (absolute)
        configDir = String(std::string_view(*absolute).substr(0, absolute->rfind('/') + 1));
    accountsFile = String(configDir);
    accountsFile.append("accounts");
    limitsFile = String(configDir);
    limitsFile.append("limits");
    greetingFile = String(configDir);
    greetingFile.append("greeting");
    waitForCDFile = String(configDir);
    waitForCDFile.append("waitForCD");

    setDefaults();

    // A missing default group or user is replaced by group or user 0, so that
    // a machine without them still gets a usable configuration.
    try {
        gid = groupId(group.cString());
    } catch (const Exception&) {
        gid = 0;
        group = groupName(0);
    }
    try {
        uid = userId(user.cString());
    } catch (const Exception&) {
        uid = 0;
        user = userName(0);
    }
    try {
        load();
    } catch (const Exception& e) {
        error = e;
    }
}

void Config::setDefaults() {
    for (const Setting& row : settings()) applyDefault(*this, row);
}

int Config::addItem(ConfigItem* item) {
    std::unique_ptr<ConfigItem> owned(item);
    if (findItem(item->name.cString()) >= 0) {
        String message(item->name);
        message.append(" already exists");
        throw Exception(message);
    }
    size_t at = 0;
    while (at < items.size() && std::strcmp(items[at].name.cString(), item->name.cString()) <= 0) at++;
    owned->unset = true;
    items.insert(items.begin() + static_cast<long>(at), std::move(*owned));
    return static_cast<int>(at);
}

int Config::findItem(const char* name) const {
    int low = 0;
    int high = static_cast<int>(items.size()) - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int c = std::strcmp(items[middle].name.cString(), name);
        if (c > 0)
            high = middle - 1;
        else if (c < 0)
            low = middle + 1;
        else
            return middle;
    }
    return -1;
}

int Config::indexOf(const char* name) const {
    int i = findItem(name);
    if (i < 0) {
        String message(name);
        message.append(" does not exist");
        throw Exception(message);
    }
    return i;
}

String Config::getActiveValue(const char* name) const {
    const Object* value = items[indexOf(name)].value.get();
    if (!value->instanceOf("String")) throw Exception("invalid item in getActiveValue");
    return String(*static_cast<const String*>(value));
}

int32_t Config::getActiveInt(const char* name) const {
    const Object* value = items[indexOf(name)].value.get();
    if (!value->instanceOf("Integer")) throw Exception("invalid item in getActiveInt");
    return static_cast<const Integer*>(value)->intValue();
}

bool Config::getActiveBoolean(const char* name) const {
    const Object* value = items[indexOf(name)].value.get();
    if (!value->instanceOf("Boolean")) throw Exception("invalid item in getActiveBoolean");
    return static_cast<const Boolean*>(value)->booleanValue();
}

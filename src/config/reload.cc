// The reload of the configuration: the order of its steps, the checks of the
// running user and the directories, and the resolution of the tool paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>

#include "config/checks.h"
#include "config/config.h"
#include "config/limits.h"
#include "foundation/exception.h"
#include "foundation/log.h"
#include "foundation/mutex.h"

namespace {

// The items as "<name> <value>" lines at level 1; a value that cannot be
// shown is logged and the listing goes on.
void logItems(const Config& config) {
    for (int i = 0; i < config.itemCount(); i++) {
        try {
            const ConfigItem& item = config.item(i);
            StringPtr value(item.value->toString());
            StringPtr line(emptyString.append("<")->append(item.name)->append("> <"));
            line->append(*value)->append(">");
            Log::log(1, line.release());
        } catch (const Exception& e) {
            Log::log(1, e.getMessage().cString());
        }
    }
}

// The server must already run as the configured user and group: only root can
// switch, and that happens once at start-up.
void checkIdentity(const Config& config) {
    if (::geteuid() != static_cast<uid_t>(config.uid) ||
        ::getegid() != static_cast<gid_t>(config.gid))
        throw Exception("Restart %s as root to set user %s and group %s!", "Lyrserver",
                        config.user.cString(), config.group.cString());
}

void checkDirectory(const char* key, const String& path) {
    struct stat status;
    if (::stat(path.cString(), &status) != 0)
        throw Exception("%s %s does not exist", key, path.cString());
}

// The name a simulated tool runs under. A name that already ends in "-dummy"
// (a path resolved by an earlier reload and carried into this one) keeps it.
String simulatedName(const String& name, bool simulation) {
    if (!simulation || name.endsWith("-dummy")) return name;
    return String(emptyString.append(name)->append("-dummy"));
}

// Checks a resolved tool and remembers the first one that runs without root
// rights: the device nodes decide about it once the devices are known.
void checkResolved(Config& config, const String& path) {
    if (!config.checkTool(path.cString()) && config.toolWithoutRoot.isEmpty())
        config.toolWithoutRoot = path;
}

// cdrecordPath, DVDplusRW_formatPath, growisofsPath: the item becomes the
// checked, resolved path.
void resolveItem(Config& config, const char* key, bool simulation) {
    String path = resolveInPath(simulatedName(config.getActiveValue(key), simulation).cString());
    checkResolved(config, path);
    ConfigItem& item = config.item(config.indexOf(key));
    item.value = std::make_unique<String>(path);
    item.unset = false;
    Log::log(2, emptyString.append(key)->append(" = ")->append(path));
}

// A plain path setting: resolved and stored, then checked.
void resolveSetting(Config& config, String& setting, const char* key) {
    setting = resolveInPath(setting.cString());
    checkResolved(config, setting);
    Log::log(4, emptyString.append(key)->append(" = ")->append(setting));
}

void resolveTools(Config& config) {
    bool simulation = config.getActiveBoolean("simulation");
    config.toolWithoutRoot = String();
    for (const char* key : {"cdrecordPath", "DVDplusRW_formatPath", "growisofsPath"})
        resolveItem(config, key, simulation);
    resolveSetting(config, config.mkisofsPath, "mkisofsPath");
    resolveSetting(config, config.rtboostPath, "rtboostPath");
    if (config.verify) {
        config.verifyPath = simulatedName(config.verifyPath, simulation);
        resolveSetting(config, config.verifyPath, "verifyPath");
    }
}

}  // namespace

void Config::reload() {
    // Whole reloads are serialised, tool runs included: a reload waiting here
    // must start from the configuration the running one publishes.
    static Mutex running;
    MutexLock lock(running);
    auto next = std::make_shared<Config>(*current());
    next->reloadSteps();
    publish(std::move(next));
}

void Config::reloadSteps() {
    Log::log(3, "Config::reload() started");
    logItems(*this);
    try {
        error.reset();  // load() would throw an error carried over from before
        load();
        checkIdentity(*this);
        checkDirectory("homeDir", homeDir);
        checkDirectory("logDir", logDir);
        checkDirectory("spoolDir", spoolDir);
        resolveTools(*this);
        if (uid != 0) checkPermissions();
        readMkisofsVersion();
        readCdrecordVersion();
        checkGracetime();
        detectDevices();
        checkDeviceNodes();
        for (int i = 0; i < writerCount; i++) inquireWriter(i);
        if (MP3decoding) readMpg123Version();
        computeMaxOpenSessions();
        readLimits();
    } catch (const Exception& e) {
        error = e;
    } catch (const std::exception& e) {
        error = Exception("Config::reload: %s", e.what());
    }
}

void Config::readLimits() {
    limits.reset();
    std::ifstream in(limitsFile.cString());
    if (!in) return;
    try {
        limits = std::make_shared<const AccountLimits>(AccountLimits::read(in));
    } catch (const Exception& e) {
        throw Exception("error in %s: %s", limitsFile.cString(), e.getMessage().cString());
    }
}

void Config::computeMaxOpenSessions() {
    if (maxOpenSessions != 0) return;
    // 64 bits, so that twice a large per-session limit cannot overflow.
    int64_t total = maxMBytesInSpoolDir;
    int64_t per = maxMBytesPerSession;
    int64_t sessions;
    if (per < 1) throw Exception("maxMBytesPerSession must be at least 1");
    if (imageOnTheFly) {
        if (total < 1) throw Exception("maxMBytesInSpoolDir must be at least 1");
        if (total < per) per = total;
        sessions = total / per;
    } else {
        // Each writer also needs room for its image file.
        if (total < 2)
            throw Exception(
                "maxMBytesInSpoolDir must be at least 2 when images are written to files");
        if (total < 2 * per) per = total / 2;
        sessions = (total - per) / per;
    }
    maxMBytesPerSession = static_cast<int32_t>(per);
    maxOpenSessions = static_cast<int32_t>(sessions);
}

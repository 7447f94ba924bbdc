/*
 * Holds a client to the limits of its class when it sets a recording option, takes a writer or
 * starts a burn. Each check looks the class up through classOf, passes when there is no class or
 * the limit is unset, and calls refuse, which throws, when the limit is broken. checkBurnStart
 * runs the single checks in turn and touches the day's counter last, so a burn refused earlier
 * costs nothing. Those counters are the one state kept here; a mutex guards them, and a restart
 * empties them.
 */
#include "protocol/account_limits.h"

#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "config/config.h"
#include "config/limits.h"
#include "foundation/exception.h"
#include "foundation/mutex.h"
#include "protocol/command_table.h"
#include "protocol/server.h"

namespace {

[[noreturn]] void refuse(const LimitClass& c, const char* key, const std::string& value) {
    throw Exception("Refused by the limit %s=%s of class %s.", key, value.c_str(), c.name.c_str());
}

// The burns started per account on one day (the local calendar's).
struct BurnCounts {
    Mutex mutex;
    std::map<std::string, std::pair<long, int32_t>> byAccount GUARDED_BY(mutex);
};

BurnCounts& burnCounts() {
    static BurnCounts* counts = new BurnCounts;  // used by connection threads until the end
    return *counts;
}

long today() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // Unique per day, since tm_yday stays below 1000: 1 February 2024 has tm_yday 31 and gives
    // 2024031.
    return (local.tm_year + 1900L) * 1000 + local.tm_yday;
}

// Media by the words of the limits file, for the refusal.
std::string mediaText(const std::set<int32_t>& media) {
    std::string text;
    for (int32_t m : media)
        text += std::string(text.empty() ? "" : ",") + AccountLimits::mediumName(m);
    return text;
}

}  // namespace

namespace accountLimits {

// Looked up anew each time, in the active configuration: a reload may have
// changed the classes.
std::optional<LimitClass> classOf(const ClientLogin& login) {
    std::shared_ptr<const Config> config = Config::current();
    if (!config->limits) return std::nullopt;
    const std::string account = login.user ? login.user->cString() : "";
    const LimitClass* c = config->limits->classOf(account, login.isAnonymous());
    if (c == nullptr) return std::nullopt;
    // A copy, because config may be the last owner of the limits once a reload has replaced it.
    return *c;
}

void checkCopies(const CommandContext& cx, int32_t copies) {
    const std::optional<LimitClass> c = classOf(cx.login);
    if (c && c->copies && copies > *c->copies) refuse(*c, "copies", std::to_string(*c->copies));
}

void checkSpeed(const CommandContext& cx, int32_t speed) {
    const std::optional<LimitClass> c = classOf(cx.login);
    if (c && c->speed && speed > *c->speed) refuse(*c, "speed", std::to_string(*c->speed));
}

void checkMedium(const CommandContext& cx, int32_t medium) {
    const std::optional<LimitClass> c = classOf(cx.login);
    if (c && c->media && c->media->count(medium) == 0) refuse(*c, "media", mediaText(*c->media));
}

void checkWriters(CommandContext& cx) {
    const std::optional<LimitClass> c = classOf(cx.login);
    Options& options = cx.options.recording;
    // Clears the mask of an earlier call, which a reload may have made obsolete.
    options.writers = ~0u;
    if (!c || !c->writers) return;
    options.writers = *c->writers;
    const int32_t count = Config::current()->writerCount;
    // One bit per configured writer: 3 writers give 7. Shifting a 32-bit value by 32 is undefined,
    // hence the separate case.
    const uint32_t present = count >= 32 ? ~0u : (1u << count) - 1;
    if ((options.writers & present) == 0)
        refuse(*c, "writers", AccountLimits::writersText(*c->writers));
}

std::optional<int64_t> spoolAllowanceKB(const ClientLogin& login) {
    const std::optional<LimitClass> c = classOf(login);
    if (!c || !c->spoolMB) return std::nullopt;
    // Widened first: 4194304 MB is 4294967296 KB, beyond 32 bits.
    return int64_t{*c->spoolMB} * 1024;
}

std::string spoolRefusal(const ClientLogin& login) {
    const std::optional<LimitClass> c = classOf(login);
    if (!c || !c->spoolMB) return {};
    return "Refused by the limit spoolMB=" + std::to_string(*c->spoolMB) + " of class " + c->name +
           ".";
}

void checkBurnStart(CommandContext& cx) {
    const std::optional<LimitClass> c = classOf(cx.login);
    if (!c) return;
    Options& options = cx.options.recording;
    // The server's default speed may be above the class's: lowered, as
    // maxSpeed lowers it.
    if (c->speed && options.speed > *c->speed) options.speed = *c->speed;
    checkCopies(cx, options.copies);
    checkMedium(cx, options.medium);
    checkWriters(cx);
    if (!c->burnsPerDay) return;
    const std::string account = cx.login.user ? cx.login.user->cString() : "";
    BurnCounts& counts = burnCounts();
    MutexLock lock(counts.mutex);
    // A new account gets day 0 and 0 burns; today() is never 0, so its first burn takes the reset
    // below.
    auto& [day, burns] = counts.byAccount[account];
    if (day != today()) {
        day = today();
        burns = 0;
    }
    // With a limit of 2, counts 0 and 1 pass and the third burn throws before the increment.
    if (burns >= *c->burnsPerDay) refuse(*c, "burnsPerDay", std::to_string(*c->burnsPerDay));
    burns++;
}

void resetBurnCounts() {
    BurnCounts& counts = burnCounts();
    MutexLock lock(counts.mutex);
    counts.byAccount.clear();
}

}  // namespace accountLimits

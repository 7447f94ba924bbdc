// The limits per account (config/limits.h) where an option is set or a job
// starts. Each refusal throws "Refused by the limit KEY=VALUE of class NAME."
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/limits.h"

struct ClientLogin;
struct CommandContext;

namespace accountLimits {

// The class of the connection's client in the active configuration; none
// when no limit applies to it.
std::optional<LimitClass> classOf(const ClientLogin& login);

void checkCopies(const CommandContext& cx, int32_t copies);
void checkSpeed(const CommandContext& cx, int32_t speed);
void checkMedium(const CommandContext& cx, int32_t medium);
// A burn (session or copy) that starts: a speed above the class's is
// lowered to it, the connection's copies and medium are checked, then the account's burns of the
// day (counted here, in memory, per account name or, for anonymous clients, per user text; a
// refused burn does not count).
void checkBurnStart(CommandContext& cx);

// A job that takes a writer (a burn, a blank): the connection may take only
// its class's writers; refused when none of them exists.
void checkWriters(CommandContext& cx);
// The spool the client's class gives its own sessions, in KB; none: no limit.
std::optional<int64_t> spoolAllowanceKB(const ClientLogin& login);
// The refusal text of that limit.
std::string spoolRefusal(const ClientLogin& login);

// For tests: forgets the burns counted.
void resetBurnCounts();

}  // namespace accountLimits

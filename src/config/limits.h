// Limits per account: the administrator's file `limits` beside the accounts.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>

// The events a user may have mailed to the account's address: bits of a
// mask, named in the limits file and by setMailOn as "done", "failed" and
// "waiting" (a writer reserved and waiting for the disc).
namespace mailEvent {
inline constexpr uint32_t kDone = 1;
inline constexpr uint32_t kFailed = 2;
inline constexpr uint32_t kWaiting = 4;
// A comma-separated list of the names, or "none"; empty when a word is none
// of them.
std::optional<uint32_t> parse(const std::string& text);
}  // namespace mailEvent

// One class of accounts and what it may do; a limit that is not given does
// not limit. Media are the codes of the recording options (0 CD, 4 DVD+RW,
// 5 DVD+R).
struct LimitClass {
    std::string name;
    std::optional<int32_t> copies;  // copies per job
    std::optional<int32_t> speed;   // the highest writing speed
    std::optional<std::set<int32_t>> media;
    std::optional<int32_t> burnsPerDay;  // burns started per account and day
    std::optional<uint32_t> writers;     // the writers it may use: bit i for writer i + 1
    std::optional<int32_t> spoolMB;      // megabytes of its own sessions in the spool
    uint32_t mail = 0;  // the events mailed unless the client says otherwise (mailEvent)
};

// The file's lines, "#" starting a comment:
//   class NAME [copies=N] [speed=N] [media=cd,dvd+rw,dvd+r] [burnsPerDay=N]
//              [writers=1,2] [spoolMB=N] [mail=done,failed,waiting]
//   account NAME CLASS     an account's class
//   default CLASS          the class of the accounts not named
//   anonymous CLASS        the class of the clients that did not log in
// A class is declared before it is named. Immutable once read, so any thread
// may use it.
class AccountLimits {
  public:
    // Reads the file's lines. Throws "line N: \"LINE\": REASON" for the first
    // line it refuses.
    static AccountLimits read(std::istream& in);

    // The class of an account, or of an anonymous client; none when the file
    // gives none.
    const LimitClass* classOf(const std::string& account, bool anonymous) const;
    bool empty() const { return classes_.empty(); }
    // The classes, the default and anonymous ones and the accounts' classes,
    // one "key = value" line each, for the configuration page.
    std::string describe() const;
    // The medium's word in the file ("cd", "dvd+rw", "dvd+r").
    static const char* mediumName(int32_t medium);
    // The writers of a mask as the file names them ("1,3").
    static std::string writersText(uint32_t writers);

  private:
    const LimitClass* find(const std::string& name) const;

    std::map<std::string, LimitClass> classes_;
    std::map<std::string, std::string> accounts_;
    std::string defaultClass_;
    std::string anonymousClass_;
};

/*
 * Maps a command word to its argument rule, flags and handler. The dispatcher finds the row first
 * and lets its flags decide masking, logging, the anonymous gate and project recording; then it
 * checks the argument count and calls the handler. The rows are constant, so connection threads
 * read them without a lock. Lookup is a binary search that works only while the names are in byte
 * order, which is checked at compile time.
 */
#include "protocol/command_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "protocol/commands.h"

namespace {

constexpr uint32_t kAnonymous = kAnonymousAllowed;

// Every command of the protocol, sorted by name in byte order. add, mv, rm and
// type only exist as lines of a project being recorded: they have no handler
// and are unknown outside a recording.
constexpr CommandRow kCommands[] = {
    {"add", kAnyArguments, kProjectLine, nullptr},
    {"blank", kAnyArguments, 0, blankCommand},
    {"burnCopy", kAnyArguments, 0, burnCopyCommand},
    {"burnSession", kAnyArguments, 0, burnSessionCommand},
    {"changePassword", exactly(1), kSecretA1, changePasswordCommand},
    {"client", kAnyArguments, kAnonymous, noopCommand},
    {"closeSession", kAnyArguments, 0, closeSessionCommand},
    {"getSessionInfo", exactlyElseReply(1, "in command %s"), 0, getSessionInfoCommand},
    {"linkFile", exactly(2), 0, linkFileCommand},
    {"linkTrack", exactly(2), 0, linkTrackCommand},
    {"list", between(1, 2), kKeepsProject, listCommand},
    {"listProjects", kAnyArguments, 0, listProjectsCommand},
    {"listSessions", kAnyArguments, 0, listSessionsCommand},
    {"loadProject", exactly(1), 0, loadProjectCommand},
    {"login", exactly(2), kAnonymous | kSecretA2, loginCommand},
    {"mkdir", exactly(3), kProjectLine | kLogDetail, mkdirCommand},
    {"mv", kAnyArguments, kProjectLine, nullptr},
    {"newAccount", exactly(2), kAnonymous, newAccountCommand},
    {"newSession", atMost(1), 0, newSessionCommand},
    {"noop", kAnyArguments, 0, noopCommand},
    {"openSession", atMost(1), 0, openSessionCommand},
    {"putFile", exactly(4), kLogDetail | kCarriesData, putFileCommand},
    {"putTrack", exactly(2), kCarriesData, putTrackCommand},
    {"quit", kAnyArguments, 0, quitCommand},
    {"resetOptions", kAnyArguments, 0, resetOptionsCommand},
    {"rm", kAnyArguments, kProjectLine, nullptr},
    {"saveProject", exactly(1), 0, saveProjectCommand},
    {"setBlankTOC", kAnyArguments, 0, setOptionFlag<&Options::blankTOC>},
    {"setBootImage", exactly(1, "setBootImage <filename>"), 0, setBootImageCommand},
    {"setBurnOffline", kAnyArguments, 0, setOptionFlag<&Options::burnOffline>},
    {"setCloseCD", kAnyArguments, 0, setOptionFlag<&Options::closeCD>},
    {"setCopies", exactlyElseReply(1, "missing or invalid argument"), 0, setCopiesCommand},
    {"setDAO", kAnyArguments, 0, setOptionFlag<&Options::dao>},
    {"setFormat", kAnyArguments, 0, setOptionFlag<&Options::format>},
    {"setHFS", kAnyArguments, 0, setOptionFlag<&Options::hfs>},
    {"setJoliet", kAnyArguments, 0, setOptionFlag<&Options::joliet>},
    {"setLaserOff", kAnyArguments, 0, setOptionFlag<&Options::laserOff>},
    {"setMailOn", exactly(1, "setMailOn done,failed,waiting | none"), 0, setMailOnCommand},
    {"setMedium", exactly(1, "setMedium [CDR | DVDplusRW | DVDplusR]"), 0, setMediumCommand},
    {"setProtocol", exactly(1, "invalid"), kAnonymous, setProtocolCommand},
    {"setRockRidge", kAnyArguments, 0, setOptionFlag<&Options::rockRidge>},
    {"setShowCdrecord", kAnyArguments, 0, setShowCdrecordCommand},
    {"setShowMkisofs", kAnyArguments, 0, setShowMkisofsCommand},
    {"setSpeed", exactlyElseReply(1, "missing or invalid argument"), 0, setSpeedCommand},
    {"setVerify", kAnyArguments, 0, setVerifyCommand},
    {"setVolumeID", exactly(1, "setVolumeID <ID>"), 0, setVolumeIDCommand},
    {"setWriter", exactlyElseReply(1, "missing or invalid argument"), 0, setWriterCommand},
    {"system", atMost(2), kAnonymous, systemCommand},
    {"type", kAnyArguments, kProjectLine, nullptr},
    {"user", atMost(2), kAnonymous, userCommand},
    {"vm", kAnyArguments, kAnonymous, noopCommand},
};

// The order of strcmp, written out so that it can run at compile time. "list" comes before
// "listProjects": the loop stops after four equal letters, and the ending 0 is less than 'P'.
// Equal names both end at 0, which gives false.
constexpr bool before(const char* a, const char* b) {
    while (*a != 0 && *a == *b) a++, b++;
    // Compared as unsigned, as strcmp does, so that a byte above 127 would sort the same here and
    // in the search.
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

// Comparing neighbours is enough, since the order is transitive; a repeated name fails because
// before() is strict.
constexpr bool sortedByName() {
    for (size_t i = 1; i < std::size(kCommands); i++)
        if (!before(kCommands[i - 1].name, kCommands[i].name)) return false;
    return true;
}
static_assert(sortedByName(), "the command table must be sorted by name, without duplicates");

}  // namespace

const CommandRow* findCommand(const char* word) {
    const CommandRow* end = std::end(kCommands);
    // Finds the first row whose name is not less than the word: "listX" lands on "loadProject",
    // and a word after "vm" gives end.
    const CommandRow* row = std::lower_bound(
        std::begin(kCommands), end, word,
        [](const CommandRow& r, const char* w) { return std::strcmp(r.name, w) < 0; });
    // end is tested first because it is no row to read; the exact comparison then turns a near
    // miss into nullptr. A row with a null handler, such as "mv", is still returned, so a caller
    // must test the handler before calling it.
    return row != end && std::strcmp(row->name, word) == 0 ? row : nullptr;
}

// The span refers to static storage and stays valid for the whole run.
std::span<const CommandRow> commandTable() {
    return kCommands;
}

/*
 * Turns the text of the limits file into a lookup table and answers which class applies to an
 * account or an anonymous client. AccountLimits::read drives the parsing: it splits a line into
 * words, has limitClass and its helpers convert the options, and stores the result. The helpers
 * throw only the bare reason; read adds the line number and text, so one refused line rejects the
 * whole input. Names are resolved against the classes read so far, which makes the order of the
 * lines matter.
 */
#include "config/limits.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "foundation/exception.h"

namespace {

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Accepts a whole decimal number from 0 to 1000000, so the narrowing cast cannot lose anything.
// Empty text needs its own test, because strtol would return 0 with end at the terminator, just as
// for a real zero.
int32_t count(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno == ERANGE || n < 0 || n > 1000000)
        throw Exception("invalid number %s", text.c_str());
    return static_cast<int32_t>(n);
}

// Repeated words collapse in the set. An empty word between two commas is refused as unknown,
// while a single trailing comma adds no word: "cd," gives {0}.
std::set<int32_t> media(const std::string& text) {
    std::set<int32_t> out;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');) {
        if (word == "cd")
            out.insert(0);
        else if (word == "dvd+rw")
            out.insert(4);
        else if (word == "dvd+r")
            out.insert(5);
        else
            throw Exception("unknown medium %s", word.c_str());
    }
    return out;
}

LimitClass limitClass(const std::vector<std::string>& w) {
    if (w.size() < 2) throw Exception("class needs a name");
    LimitClass c;
    c.name = w[1];
    for (size_t i = 2; i < w.size(); i++) {
        const size_t equals = w[i].find('=');
        const std::string key = w[i].substr(0, equals);
        // Without "=", the whole word is the key and the value is empty, so a bare "speed" fails
        // in count. A key given twice keeps its last value.
        const std::string value = equals == std::string::npos ? "" : w[i].substr(equals + 1);
        if (key == "copies")
            c.copies = count(value);
        else if (key == "speed")
            c.speed = count(value);
        else if (key == "media")
            c.media = media(value);
        else if (key == "burnsPerDay")
            c.burnsPerDay = count(value);
        else if (key == "spoolMB")
            c.spoolMB = count(value);
        else if (key == "writers") {
            uint32_t writers = 0;
            std::istringstream in(value);
            for (std::string word; std::getline(in, word, ',');) {
                const int32_t n = count(word);
                if (n < 1 || n > 32) throw Exception("invalid writer %s", word.c_str());
                // Writer n takes bit n - 1: "1,3" gives 1 | 4 = 5. The range check above keeps the
                // shift within 0 to 31, and the unsigned 1u makes bit 31 usable.
                writers |= 1u << (n - 1);
            }
            c.writers = writers;
        } else if (key == "mail") {
            std::optional<uint32_t> events = mailEvent::parse(value);
            // Tests for presence, not for a nonzero mask: "none" yields a valid 0.
            if (!events) throw Exception("unknown mail events %s", value.c_str());
            c.mail = *events;
        } else
            throw Exception("unknown limit %s", key.c_str());
    }
    return c;
}

}  // namespace

// "none" counts only as the entire text; inside a list, as in "done,none", it is an unknown word.
// "done,waiting" gives 1 | 4 = 5.
std::optional<uint32_t> mailEvent::parse(const std::string& text) {
    if (text == "none") return 0u;
    uint32_t events = 0;
    std::istringstream in(text);
    std::string word;
    bool any = false;
    for (; std::getline(in, word, ','); any = true) {
        if (word == "done")
            events |= kDone;
        else if (word == "failed")
            events |= kFailed;
        else if (word == "waiting")
            events |= kWaiting;
        else
            return std::nullopt;
    }
    // Empty text never enters the loop; it is refused here so that it is not taken for "none".
    if (!any) return std::nullopt;
    return events;
}

AccountLimits AccountLimits::read(std::istream& in) {
    AccountLimits limits;
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        lineNo++;
        const std::string text = line.substr(0, line.find('#'));
        const std::vector<std::string> w = words(text);
        if (w.empty()) continue;
        try {
            const std::string& kind = w[0];
            // Returns the name it has checked, so the assignments below store only names of
            // classes already declared.
            auto knownClass = [&](const std::string& name) {
                if (limits.find(name) == nullptr) throw Exception("unknown class %s", name.c_str());
                return name;
            };
            if (kind == "class") {
                LimitClass c = limitClass(w);
                if (limits.classes_.count(c.name)) throw Exception("class declared twice");
                limits.classes_.emplace(c.name, std::move(c));
            } else if (kind == "account" && w.size() == 3) {
                // A later line for the same account replaces the earlier one, whereas a class
                // declared twice is an error.
                limits.accounts_[w[1]] = knownClass(w[2]);
            } else if (kind == "default" && w.size() == 2) {
                limits.defaultClass_ = knownClass(w[1]);
            } else if (kind == "anonymous" && w.size() == 2) {
                limits.anonymousClass_ = knownClass(w[1]);
            } else {
                throw Exception("unknown line");
            }
        } catch (const Exception& e) {
            throw Exception("line %d: \"%s\": %s", lineNo, line.c_str(), e.getMessage().cString());
        }
    }
    return limits;
}

// The pointer refers into classes_, so it must not outlive this object.
const LimitClass* AccountLimits::find(const std::string& name) const {
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : &it->second;
}

const LimitClass* AccountLimits::classOf(const std::string& account, bool anonymous) const {
    if (anonymous) return find(anonymousClass_);
    auto it = accounts_.find(account);
    // An unset default is the empty string. Class names come from whitespace-split words and are
    // never empty, so find then returns null, meaning no class.
    return find(it != accounts_.end() ? it->second : defaultClass_);
}

std::string AccountLimits::writersText(uint32_t writers) {
    std::string text;
    for (int i = 0; i < 32; i++)
        if (writers & (1u << i)) text += (text.empty() ? "" : ",") + std::to_string(i + 1);
    return text;
}

const char* AccountLimits::mediumName(int32_t medium) {
    return medium == 4 ? "dvd+rw" : medium == 5 ? "dvd+r" : "cd";
}

// Classes and accounts appear sorted by name, the order of the maps, not in file order. Optional
// limits are tested for presence, so copies=0 is still shown.
std::string AccountLimits::describe() const {
    std::string out;
    for (const auto& [name, c] : classes_) {
        out += "class " + name + " =";
        if (c.copies) out += " copies=" + std::to_string(*c.copies);
        if (c.speed) out += " speed=" + std::to_string(*c.speed);
        if (c.media) {
            std::string list;
            for (int32_t m : *c.media) list += std::string(list.empty() ? "" : ",") + mediumName(m);
            out += " media=" + list;
        }
        if (c.burnsPerDay) out += " burnsPerDay=" + std::to_string(*c.burnsPerDay);
        if (c.writers) out += " writers=" + writersText(*c.writers);
        if (c.spoolMB) out += " spoolMB=" + std::to_string(*c.spoolMB);
        if (c.mail != 0) {
            std::string list;
            // This fixed sequence sets the order of the words: "waiting,done" in the file is shown
            // as "done,waiting".
            for (const auto& [bit, word] : {std::pair{mailEvent::kDone, "done"},
                                            {mailEvent::kFailed, "failed"},
                                            {mailEvent::kWaiting, "waiting"}})
                if (c.mail & bit) list += std::string(list.empty() ? "" : ",") + word;
            out += " mail=" + list;
        }
        out += "\n";
    }
    if (!defaultClass_.empty()) out += "default = " + defaultClass_ + "\n";
    if (!anonymousClass_.empty()) out += "anonymous = " + anonymousClass_ + "\n";
    for (const auto& [account, name] : accounts_) out += "account " + account + " = " + name + "\n";
    return out;
}

// The language services of AcceptLanguage: the client program's language,
// language variants of files and the translation of "<i18n>" keys.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/files.h"
#include "foundation/mutex.h"
#include "web/http_request.h"

namespace {

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// A file below configDir, which ends with "/" (joined with one when it does not).
std::string inConfigDir(const String& configDir, const std::string& name) {
    std::string path(configDir.view());
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

// The whole file, read in pieces; throws "Cannot open %s".
std::string readFile(const std::string& path) {
    InputFile file(path.c_str());
    std::string text;
    char piece[4094];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file.getStream())) > 0) text.append(piece, n);
    return text;
}

// The files read for pages, kept with the status they had when read. A file
// is read again when its status differs in any way that a change of its
// contents or of its permissions brings (size, modification and change
// times, the file itself), so an edit takes effect with the next request.
struct CachedFile {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
    std::shared_ptr<const std::string> text;

    bool matches(const struct stat& info) const {
        return device == info.st_dev && inode == info.st_ino && size == info.st_size &&
               modified.tv_sec == info.st_mtim.tv_sec && modified.tv_nsec == info.st_mtim.tv_nsec &&
               changed.tv_sec == info.st_ctim.tv_sec && changed.tv_nsec == info.st_ctim.tv_nsec;
    }
};

// How long ago a file must have changed last for its text to be kept.
constexpr int64_t kSettledNs = 100'000'000;

Mutex cacheMutex;
std::unordered_map<std::string, CachedFile> cache GUARDED_BY(cacheMutex);

// The whole file as readFile gives it, from the cache while the file is
// unchanged; info is the file's status, taken just before.
std::shared_ptr<const std::string> readWhole(const std::string& path, const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::make_shared<const std::string>(readFile(path));
    {
        MutexLock lock(cacheMutex);
        auto found = cache.find(path);
        if (found != cache.end() && found->second.matches(info)) return found->second.text;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto text = std::make_shared<const std::string>(readFile(path));
    // The file system stamps changes with a coarse clock: a file changed in
    // the last moments may change again within the same stamp, so it is not
    // kept. Kept files carry the status from before the read, so a change
    // during the read makes the next request read the file again.
    const int64_t ageNs = (int64_t{now.tv_sec} - info.st_ctim.tv_sec) * 1000000000 +
                          (now.tv_nsec - info.st_ctim.tv_nsec);
    if (ageNs < kSettledNs) return text;
    MutexLock lock(cacheMutex);
    cache[path] =
        CachedFile{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, text};
    return text;
}

std::shared_ptr<const std::string> readWhole(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return std::make_shared<const std::string>(readFile(path));
    return readWhole(path, info);
}

// readWhole for a file that exists; null when there is none. One status
// serves as the test and as the cache's check.
std::shared_ptr<const std::string> readIfPresent(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    return readWhole(path, info);
}

// The position where a variant's suffix goes: before the last "." of the file
// name, or at the end when the name has none. Dots in directory names do not
// count, so that a configuration directory such as /tmp/lyr.x/ works.
size_t suffixPosition(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path.size();
    return dot;
}

// The line of text that starts at start, without its line feed; start moves
// past the line feed (to size + 1 when the last line has none). False when
// no line is left.
bool nextLine(std::string_view text, size_t& start, std::string_view& line) {
    if (start >= text.size()) return false;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(start, end - start);
    start = end + 1;
    return true;
}

}  // namespace

String AcceptLanguage::chooseLanguage(const String& configDir) {
    if (!language_.isEmpty()) return language_;
    for (int32_t i = 0; i < count_; i++) {
        const Entry& entry = entries_[static_cast<size_t>(i)];
        std::string marker = "Lyradesk/i18n/Messages" + tagSuffix(entry) + ".properties";
        if (!exists(inConfigDir(configDir, marker))) continue;
        language_ = String(std::string_view(entry.language, 2));
        country_ = entry.hasCountry() ? String(std::string_view(entry.country, 2)) : String();
        break;
    }
    return language_;
}

String AcceptLanguage::readLocalized(const String& path) const {
    return String(std::string_view(*readLocalizedText(path.view())));
}

std::shared_ptr<const std::string> AcceptLanguage::readLocalizedText(std::string_view path) const {
    std::string file(path);
    size_t at = suffixPosition(file);
    for (int32_t i = 0; i < count_; i++) {
        const Entry& entry = entries_[static_cast<size_t>(i)];
        std::string variant = file.substr(0, at) + tagSuffix(entry) + file.substr(at);
        if (auto text = readIfPresent(variant)) return text;
        bool english = entry.language[0] == 'e' && entry.language[1] == 'n' && !entry.hasCountry();
        if (english && exists(file)) break;  // the unsuffixed file is the English one
    }
    return readWhole(file);
}

namespace {

// The text a line defines for a key of keySize characters, when it does:
// start lies after the line, as nextLine left it.
bool definedText(std::string_view catalogue, size_t start, std::string_view line, size_t keySize,
                 std::string& text) {
    size_t p = keySize;
    while (p < line.size() && line[p] == ' ') p++;
    if (p >= line.size() || line[p] != '=') return false;
    p++;
    while (p < line.size() && line[p] == ' ') p++;
    text.assign(line.substr(p));
    // A backslash before the line feed continues the text with the next
    // line as it is; an empty continuation line ends it. (start lies
    // beyond the text when the line had no line feed.)
    while (!text.empty() && text.back() == '\\' && start <= catalogue.size()) {
        text.pop_back();
        if (!nextLine(catalogue, start, line) || line.empty()) break;
        text.append(line);
    }
    return true;
}

// A catalogue with the line of every key it defines, so that a page's keys
// are found without going through the catalogue for each. A line defines
// as keys the text before each of its "=", less any number of the blanks
// just before it; the first line that defines a key is its line.
struct Catalogue {
    std::shared_ptr<const std::string> text;
    std::unordered_map<std::string_view, size_t> lines;  // key (a view into text): line start

    explicit Catalogue(std::shared_ptr<const std::string> catalogue) : text(std::move(catalogue)) {
        const std::string_view all = *text;
        size_t start = 0;
        std::string_view line;
        while (true) {
            const size_t lineStart = start;
            if (!nextLine(all, start, line)) break;
            for (size_t equals = line.find('='); equals != std::string_view::npos;
                 equals = line.find('=', equals + 1)) {
                size_t blanks = equals;
                while (blanks > 0 && line[blanks - 1] == ' ') blanks--;
                for (size_t end = blanks; end <= equals; end++)
                    lines.emplace(line.substr(0, end), lineStart);
            }
        }
    }

    bool lookUp(std::string_view key, std::string& out) const {
        auto found = lines.find(key);
        if (found == lines.end()) return false;
        size_t start = found->second;
        std::string_view line;
        nextLine(*text, start, line);
        return definedText(*text, start, line, key.size(), out);
    }
};

Mutex catalogueMutex;
std::unordered_map<std::string, std::shared_ptr<const Catalogue>> catalogueCache
    GUARDED_BY(catalogueMutex);

// The catalogue of the file at path, built again when the file was read
// again; null when there is no such file.
std::shared_ptr<const Catalogue> readCatalogue(const std::string& path) {
    std::shared_ptr<const std::string> text = readIfPresent(path);
    if (!text) return nullptr;
    {
        MutexLock lock(catalogueMutex);
        auto found = catalogueCache.find(path);
        if (found != catalogueCache.end() && found->second->text == text) return found->second;
    }
    auto catalogue = std::make_shared<const Catalogue>(text);
    MutexLock lock(catalogueMutex);
    catalogueCache[path] = catalogue;
    return catalogue;
}

}  // namespace

bool AcceptLanguage::lookUp(std::string_view catalogue, std::string_view key, std::string& text) {
    size_t start = 0;
    std::string_view line;
    while (nextLine(catalogue, start, line)) {
        if (line.substr(0, key.size()) != key) continue;
        if (definedText(catalogue, start, line, key.size(), text)) return true;
    }
    return false;
}

namespace {

// True when an "<i18n>" starts in before or in middle of the text before +
// middle + after. Such a tag reaches at most five bytes past its start, so
// only the bytes around the joints are put together.
bool tagStartsIn(std::string_view before, std::string_view middle, std::string_view after) {
    static constexpr std::string_view kOpen = "<i18n>";
    constexpr size_t kReach = kOpen.size() - 1;
    if (findText(middle, kOpen) != std::string_view::npos) return true;
    // starts is how many of the window's first bytes may start the tag.
    const auto startsIn = [](std::string_view a, std::string_view b, std::string_view c,
                             size_t starts) {
        char bytes[4 * kReach];
        size_t n = 0;
        for (std::string_view part : {a, b, c}) {
            const size_t take = std::min(part.size(), sizeof bytes - n);
            part.copy(bytes + n, take);
            n += take;
        }
        const size_t at = findText(std::string_view(bytes, n), kOpen);
        return at != std::string_view::npos && at < starts;
    };
    if (middle.size() <= 2 * kReach)  // before, middle and the start of after fit at once
        return startsIn(before, middle, after.substr(0, kReach), before.size() + middle.size());
    return startsIn(before, middle.substr(0, kReach), {}, before.size()) ||
           startsIn(middle.substr(middle.size() - kReach), after.substr(0, kReach), {}, kReach);
}

}  // namespace

String& AcceptLanguage::translate(String& page, const String& configDir) const {
    std::string text(page.view());
    translate(text, configDir);
    page = String(std::move(text));
    return page;
}

void AcceptLanguage::translate(std::string& text, const String& configDir) const {
    std::vector<std::shared_ptr<const Catalogue>> catalogues;
    for (int32_t i = 0; i < count_; i++) {
        std::string path =
            inConfigDir(configDir, "messages" + tagSuffix(entries_[static_cast<size_t>(i)]));
        if (auto catalogue = readCatalogue(path)) catalogues.push_back(std::move(catalogue));
    }
    std::string fallback = inConfigDir(configDir, "messages");
    if (auto catalogue = readCatalogue(fallback)) catalogues.push_back(std::move(catalogue));

    static constexpr std::string_view kOpen = "<i18n>";
    static constexpr std::string_view kClose = "</i18n>";
    constexpr size_t kBack = kOpen.size() - 1;
    // Each element is looked for from the start of the page. The text before
    // the last one holds no "<i18n>", so the search starts just before that
    // place: what was put there may complete a tag with what precedes it.
    //
    // The page is copied once: the finished part goes to out, and the search
    // goes on in rest. When an element's replacement could start a tag with
    // the bytes around it, the last bytes of out, the replacement and rest are
    // put together again and searched as the page would be.
    std::string out;
    out.reserve(text.size());
    std::string source = std::move(text);
    std::string_view rest = source;
    std::string translation;
    for (int32_t n = 0; n < kMaxTranslations; n++) {
        const size_t open = findText(rest, kOpen);
        if (open == std::string_view::npos) break;
        const size_t keyStart = open + kOpen.size();
        const size_t close = findText(rest, kClose, keyStart);
        out.append(rest.substr(0, open));
        if (close == std::string_view::npos) {
            rest.remove_prefix(keyStart);  // the lone tag is dropped
            break;
        }
        const std::string_view key = rest.substr(keyStart, close - keyStart);
        bool found = false;
        for (const auto& catalogue : catalogues)
            if ((found = catalogue->lookUp(key, translation))) break;
        if (!found) translation.assign(key);
        rest.remove_prefix(close + kClose.size());
        const size_t back = std::min(kBack, out.size());
        if (!tagStartsIn(std::string_view(out).substr(out.size() - back), translation, rest)) {
            out.append(translation);
            continue;
        }
        std::string again = out.substr(out.size() - back);
        again.append(translation).append(rest);
        out.resize(out.size() - back);
        source = std::move(again);
        rest = source;
    }
    out.append(rest);
    text = std::move(out);
}

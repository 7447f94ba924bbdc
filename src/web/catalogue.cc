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

// The whole file as readFile gives it, from the cache while the file is unchanged.
std::shared_ptr<const std::string> readWhole(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::make_shared<const std::string>(readFile(path));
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
    std::string file(path.view());
    size_t at = suffixPosition(file);
    for (int32_t i = 0; i < count_; i++) {
        const Entry& entry = entries_[static_cast<size_t>(i)];
        std::string variant = file.substr(0, at) + tagSuffix(entry) + file.substr(at);
        if (exists(variant)) return String(std::string_view(*readWhole(variant)));
        bool english = entry.language[0] == 'e' && entry.language[1] == 'n' && !entry.hasCountry();
        if (english && exists(file)) break;  // the unsuffixed file is the English one
    }
    return String(std::string_view(*readWhole(file)));
}

bool AcceptLanguage::lookUp(std::string_view catalogue, std::string_view key, std::string& text) {
    size_t start = 0;
    std::string_view line;
    while (nextLine(catalogue, start, line)) {
        if (line.substr(0, key.size()) != key) continue;
        size_t p = key.size();
        while (p < line.size() && line[p] == ' ') p++;
        if (p >= line.size() || line[p] != '=') continue;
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
    return false;
}

String& AcceptLanguage::translate(String& page, const String& configDir) const {
    std::string text(page.view());
    translate(text, configDir);
    page = String(std::move(text));
    return page;
}

void AcceptLanguage::translate(std::string& text, const String& configDir) const {
    std::vector<std::shared_ptr<const std::string>> catalogues;
    for (int32_t i = 0; i < count_; i++) {
        std::string path =
            inConfigDir(configDir, "messages" + tagSuffix(entries_[static_cast<size_t>(i)]));
        if (exists(path)) catalogues.push_back(readWhole(path));
    }
    std::string fallback = inConfigDir(configDir, "messages");
    if (exists(fallback)) catalogues.push_back(readWhole(fallback));

    static constexpr std::string_view kOpen = "<i18n>";
    static constexpr std::string_view kClose = "</i18n>";
    // Each element is looked for from the start of the page. The text before
    // the last one holds no "<i18n>", so the search starts just before that
    // place: what was put there may complete a tag with what precedes it.
    size_t searchFrom = 0;
    for (int32_t n = 0; n < kMaxTranslations; n++) {
        size_t open = text.find(kOpen, searchFrom);
        if (open == std::string::npos) break;
        text.erase(open, kOpen.size());
        size_t close = text.find(kClose, open);
        if (close == std::string::npos) break;
        text.erase(close, kClose.size());
        searchFrom = open >= kOpen.size() - 1 ? open - (kOpen.size() - 1) : 0;
        std::string key = text.substr(open, close - open);
        std::string translation;
        for (const auto& catalogue : catalogues) {
            if (!lookUp(*catalogue, key, translation)) continue;
            text.replace(open, key.size(), translation);
            break;
        }
    }
}

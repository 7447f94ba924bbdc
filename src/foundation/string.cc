#include "foundation/string.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/log.h"

String emptyString;

namespace {
const char* orNull(const char* text) { return text ? text : "<null>"; }
}  // namespace

String::String() : buffer_(new StringBuffer(16)) {}

String::String(const char* text) : buffer_(new StringBuffer(orNull(text))), narrow_(orNull(text)) {}

String::String(const String& other) : buffer_(new StringBuffer(*other.buffer_)), narrow_(other.narrow_) {}

String::String(String&& other) noexcept : buffer_(other.buffer_), narrow_(std::move(other.narrow_)) {
    other.buffer_ = new StringBuffer(0);
    other.narrow_.clear();
}

String::String(const StringBuffer& buffer) : buffer_(new StringBuffer(buffer)) { syncNarrow(); }

String::String(StringBuffer* adopted) : buffer_(adopted) { syncNarrow(); }

String::String(String* temporary) {
    if (temporary == nullptr) {
        buffer_ = new StringBuffer("<null>");
        narrow_ = "<null>";
        return;
    }
    buffer_ = temporary->buffer_;
    narrow_ = std::move(temporary->narrow_);
    temporary->buffer_ = new StringBuffer(0);
    delete temporary;
}

String::String(std::string_view text) : buffer_(new StringBuffer(static_cast<int32_t>(text.size()))) {
    appendNarrow(text);
}

String::String(std::string&& text)
    : buffer_(new StringBuffer(std::string_view(text))), narrow_(std::move(text)) {}

String::~String() {
    // The marker is read and cleared through volatile so that the clearing store
    // survives (a store in a destructor is otherwise dead to the optimiser).
    volatile uint32_t* marker = &marker_;
    if (*marker != kValid) {
        Log::log(1, "tried to free invalid String");
        return;
    }
    delete buffer_;
    buffer_ = nullptr;
    *marker = 0;
}

void String::syncNarrow() {
    int32_t n = buffer_->length();
    const int32_t* chars = buffer_->chars();
    narrow_.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) narrow_[i] = static_cast<char>(chars[i]);
}

void String::appendNarrow(std::string_view text) {
    buffer_->append(text);
    narrow_.append(text);
}

String& String::operator=(const char* text) {
    String fresh(text);
    std::swap(buffer_, fresh.buffer_);
    std::swap(narrow_, fresh.narrow_);
    return *this;
}

String& String::operator=(const String& other) {
    if (this != &other) {
        Log::debug("String", "%lx::operator=(%s)", reinterpret_cast<unsigned long>(this),
                   other.cString());
        Log::debug("String", "duplicated String %lx", reinterpret_cast<unsigned long>(&other));
        delete buffer_;
        buffer_ = new StringBuffer(*other.buffer_);
        narrow_ = other.narrow_;
    }
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        std::swap(buffer_, other.buffer_);
        std::swap(narrow_, other.narrow_);
    }
    return *this;
}

void String::swap(String* other) {
    std::swap(buffer_, other->buffer_);
    std::swap(narrow_, other->narrow_);
    if (other->temporary_) delete other;
}

int String::compareTo(const char* text) const { return std::strcmp(cString(), text); }

String* String::substring(int32_t beginIndex) const { return substring(beginIndex, length()); }

String* String::substring(int32_t beginIndex, int32_t endIndex) const {
    return new String(buffer_->substring(beginIndex, endIndex));
}

String* String::target() {
    if (this == &emptyString) {
        auto* s = new String();
        s->temporary_ = true;
        return s;
    }
    return this;
}

String* String::append(const char* text) {
    String* s = target();
    s->appendNarrow(orNull(text));
    return s;
}

String* String::append(const String& text) { return append(text.view()); }

String* String::append(std::string_view text) {
    String* s = target();
    s->appendNarrow(text);
    return s;
}

String* String::appendChar(char c) {
    String* s = target();
    s->appendNarrow(std::string_view(&c, 1));
    return s;
}

String* String::append(int32_t n) { return append(static_cast<int64_t>(n)); }

String* String::append(int64_t n) {
    String* s = target();
    // The buffer's decimal insertion is the one rule for numbers; narrow_ follows it.
    int32_t start = s->buffer_->length();
    s->buffer_->insertLong(start, n);
    const int32_t* chars = s->buffer_->chars();
    for (int32_t i = start; i < s->buffer_->length(); i++) s->narrow_.push_back(static_cast<char>(chars[i]));
    return s;
}

void String::free(String* s) {
    if (s == nullptr) return;
    if (s->temporary_) {
        delete s;
        return;
    }
    StringPtr line(emptyString.append("String::free: non-tmp string:")->append(" <")->append(*s)->append(">"));
    Log::log(1, line.release());
}

bool String::instanceOf(const char* className) const {
    return std::strcmp(className, "String") == 0 || Object::instanceOf(className);
}

String* String::toString() const { return new String(*this); }

namespace {

// How often a byte occurs in the server's pages, as a rank: 0 for bytes that
// are rare or absent, higher for more frequent ones. The order is that of the
// page files of the package, most frequent first (markup, blanks, the letters
// of the tags and of English text).
struct ByteRanks {
    uint8_t rank[256];
    constexpr ByteRanks() : rank() {
        constexpr std::string_view kMostFrequentFirst =
            " etlirn<>ao\"dsc/\n1h=bgp8;f.-0m:uvTwxC2@yk(){}DE34ORSBLP#H6ANU!M%IG&5+V,[]jz7?Wq";
        for (size_t i = 0; i < kMostFrequentFirst.size(); i++)
            rank[static_cast<uint8_t>(kMostFrequentFirst[i])] =
                static_cast<uint8_t>(kMostFrequentFirst.size() - i);
        rank[static_cast<uint8_t>('\t')] = rank[static_cast<uint8_t>('\n')];
        rank[static_cast<uint8_t>('\r')] = rank[static_cast<uint8_t>('\n')];
    }
};
constexpr ByteRanks kByteRanks;

}  // namespace

size_t findText(std::string_view text, std::string_view key, size_t from) {
    if (from > text.size()) return std::string_view::npos;
    if (key.empty()) return from;
    if (key.size() > text.size() - from) return std::string_view::npos;
    // The text is scanned for the key's rarest byte (memchr goes through
    // many bytes at a time), and the key is compared only where that byte is.
    size_t pick = 0;
    for (size_t i = 1; i < key.size(); i++)
        if (kByteRanks.rank[static_cast<uint8_t>(key[i])] <
            kByteRanks.rank[static_cast<uint8_t>(key[pick])])
            pick = i;
    const char* const base = text.data();
    const char* at = base + from + pick;  // where the picked byte may be
    const char* const last = base + text.size() - key.size() + pick;  // its last such place
    while (at <= last) {
        const void* hit = std::memchr(at, key[pick], static_cast<size_t>(last - at) + 1);
        if (hit == nullptr) break;
        const char* start = static_cast<const char*>(hit) - pick;
        if (std::memcmp(start, key.data(), key.size()) == 0)
            return static_cast<size_t>(start - base);
        at = static_cast<const char*>(hit) + 1;
    }
    return std::string_view::npos;
}

/*
 * Stores text as an array of widened characters and edits it in place. Inserts of text, runs and
 * numbers pass through openGap, which makes room, shifts the tail and raises the length before the
 * caller fills the gap. Searches and comparisons widen the bytes of their argument to match the
 * stored form. Constructors and the destructor also keep process-wide counts of buffers, and
 * growth in the number alive is logged in steps.
 */
#include "foundation/string_buffer.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string_view>

#include "foundation/log.h"
#include "foundation/exception.h"
#include "foundation/string.h"

namespace {

std::atomic<int64_t> created{0};
std::atomic<int64_t> existing{0};
std::atomic<int64_t> threshold{100};

// Going through signed char gives the same value whether plain char is signed or not: byte 0xE9
// becomes -23 and narrows back to 0xE9.
int32_t widen(char c) { return static_cast<int32_t>(static_cast<signed char>(c)); }

// s is a named String, so the appends extend it in place and return its own address; there is no
// temporary to free.
String rangeMessage(const char* where, int32_t index, int32_t length) {
    String s(where);
    s.append(" index = ")->append(index)->append(", len = ")->append(length);
    return s;
}

}  // namespace

void StringBuffer::countConstruction() {
    int64_t no = ++created;
    int64_t now = ++existing;
    int64_t limit = threshold.load();
    // The first time 101 buffers exist, the limit moves from 100 to 110 and one line is logged;
    // the next line comes at 111. When another thread moves the limit first, the failed exchange
    // reloads it into limit and the condition is tested again, so each step is logged by one
    // thread.
    while (now > limit) {
        if (threshold.compare_exchange_weak(limit, limit + 10)) {
            char line[128];
            std::snprintf(line, sizeof line, "StringBuffer: no = %lld existing = %lld",
                          static_cast<long long>(no), static_cast<long long>(now));
            Log::log(1, line);
            break;
        }
    }
}

int64_t StringBuffer::createdCount() { return created.load(); }
int64_t StringBuffer::existingCount() { return existing.load(); }

StringBuffer::StringBuffer(int32_t capacity) : chars_(capacity > 0 ? capacity : 0), capacity_(capacity) {
    countConstruction();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars_(other.capacity_), capacity_(other.capacity_) {
    // Appending the characters one by one into this capacity never grows it,
    // so one copy of the run is the same.
    insert(0, other.chars_.data(), 0, other.length_);
    countConstruction();
}

// text must not be null; String replaces null with "<null>" before it gets here.
StringBuffer::StringBuffer(const char* text) : StringBuffer(std::string_view(text)) {}

StringBuffer::StringBuffer(std::string_view text) {
    int32_t n = static_cast<int32_t>(text.size());
    chars_.resize(n);
    // The capacity is exactly the text's size, so the first append raises it by 16.
    capacity_ = n;
    for (int32_t i = 0; i < n; i++) chars_[i] = widen(text[i]);
    length_ = n;
    countConstruction();
}

StringBuffer::StringBuffer(const String& text) : StringBuffer(text.buffer()) {}

StringBuffer::StringBuffer(StringBuffer&& other) noexcept
    : chars_(std::move(other.chars_)), length_(other.length_), capacity_(other.capacity_) {
    // The emptied source is still a live object whose destructor will lower the count, so the new
    // buffer is counted as an additional one.
    other.chars_.clear();
    other.length_ = 0;
    other.capacity_ = 0;
    countConstruction();
}

StringBuffer::~StringBuffer() { --existing; }

// Makes room for count more characters. The capacity the buffer reports grows
// by 16 for every insert into a full buffer; the storage behind it grows
// geometrically so that long append chains stay linear.
void StringBuffer::makeRoom(int32_t count) {
    while (length_ + count > capacity_) capacity_ += 16;
    // With 16 characters in a capacity of 16, one more gives capacity 32 and storage 32. The 33rd
    // gives capacity 48 but storage 64, so the later step to 64 needs no reallocation.
    if (static_cast<size_t>(capacity_) > chars_.size()) {
        size_t want = std::max(static_cast<size_t>(capacity_), chars_.size() * 2);
        chars_.resize(want);
    }
}

int32_t StringBuffer::charAt(int32_t index) const {
    // The bound is the length, not the storage, which may hold unused elements behind the text.
    if (index < 0 || index >= length_)
        throw Exception(rangeMessage("StringBuffer::charAt:", index, length_));
    return chars_[index];
}

void StringBuffer::setCharAt(int32_t index, int32_t c) {
    if (index < 0 || index >= length_)
        throw Exception(rangeMessage("StringBuffer::setCharAt:", index, length_));
    chars_[index] = c;
}

void StringBuffer::insert(int32_t pos, int32_t c) {
    // Positions outside the text are clamped: a negative one inserts at the front, one past the
    // end appends.
    if (pos < 0) pos = 0;
    if (pos > length_) pos = length_;
    makeRoom(1);
    if (pos < length_)
        std::memmove(&chars_[pos + 1], &chars_[pos], (length_ - pos) * sizeof(int32_t));
    chars_[pos] = c;
    length_++;
}

void StringBuffer::insert(int32_t pos, const char* text) {
    insert(pos, std::string_view(text));
}

// The runs below are inserted as a whole: room is made once (the capacity
// ends where inserting the characters one at a time would have left it),
// the tail moves once and the run is copied in.
int32_t* StringBuffer::openGap(int32_t pos, int32_t count) {
    if (pos < 0) pos = 0;
    if (pos > length_) pos = length_;
    // Room comes before any element address is taken, because resizing can move the storage.
    makeRoom(count);
    if (pos < length_)
        std::memmove(&chars_[pos + count], &chars_[pos], (length_ - pos) * sizeof(int32_t));
    // The length already includes the gap, so the caller must fill all count elements.
    length_ += count;
    return &chars_[pos];
}

void StringBuffer::insert(int32_t pos, std::string_view text) {
    // Empty text returns early and leaves the capacity as it is.
    if (text.empty()) return;
    int32_t* to = openGap(pos, static_cast<int32_t>(text.size()));
    for (char c : text) *to++ = widen(c);
}

// offset and count are in elements, not bytes. chars must not point into this buffer, since
// opening the gap can move or reallocate its contents.
void StringBuffer::insert(int32_t pos, const int32_t* chars, int32_t offset, int32_t count) {
    if (count <= 0) return;
    int32_t* to = openGap(pos, count);
    std::memmove(to, chars + offset, static_cast<size_t>(count) * sizeof(int32_t));
}

void StringBuffer::insertInt(int32_t pos, int32_t n) { insertLong(pos, n); }

void StringBuffer::insertLong(int32_t pos, int64_t n) {
    // The digits, sign first, as inserting each digit at pos leaves them.
    // The magnitude is unsigned so that the most negative value works.
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = end;
    uint64_t m = static_cast<uint64_t>(n);
    // Unsigned negation wraps: the lowest int64_t becomes 2^63, which int64_t could not hold. For
    // -120, m is 120, the loop writes 0, 2, 1 from the back, and the sign goes in front. The do
    // loop runs once for 0 and gives "0".
    if (n < 0) m = 0 - m;
    do {
        *--first = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m > 0);
    if (n < 0) *--first = '-';
    insert(pos, std::string_view(first, static_cast<size_t>(end - first)));
}

// On "abcdef", remove(1, 3) moves "def" to index 1 and leaves "adef", length 6 - 2 = 4. A start at
// or past the end, or an empty or reversed range inside the text, changes nothing. The capacity
// stays.
void StringBuffer::remove(int32_t start, int32_t end) {
    if (start < 0) start = 0;
    if (start >= length_) return;
    if (end >= length_) {
        length_ = start;
        return;
    }
    if (end <= start) return;
    std::memmove(&chars_[start], &chars_[end], (length_ - end) * sizeof(int32_t));
    length_ -= end - start;
}

bool StringBuffer::equals(const char* text) const {
    int32_t n = static_cast<int32_t>(std::strlen(text));
    if (n != length_) return false;
    for (int32_t i = 0; i < n; i++)
        if (chars_[i] != widen(text[i])) return false;
    return true;
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
    int32_t n = static_cast<int32_t>(std::strlen(text));
    if (n != length_) return false;
    for (int32_t i = 0; i < n; i++) {
        // tolower is defined only for unsigned char values and EOF, so the negative stored values
        // are cast first.
        int a = std::tolower(static_cast<unsigned char>(chars_[i]));
        int b = std::tolower(static_cast<unsigned char>(text[i]));
        if (a != b) return false;
    }
    return true;
}

bool StringBuffer::startsWith(const char* text) const {
    int32_t n = static_cast<int32_t>(std::strlen(text));
    if (n > length_) return false;
    for (int32_t i = 0; i < n; i++)
        if (chars_[i] != widen(text[i])) return false;
    return true;
}

bool StringBuffer::endsWith(const char* text) const {
    int32_t n = static_cast<int32_t>(std::strlen(text));
    if (n > length_) return false;
    for (int32_t i = 0; i < n; i++)
        if (chars_[length_ - n + i] != widen(text[i])) return false;
    return true;
}

int32_t StringBuffer::indexOf(const char* text, int32_t fromIndex) const {
    int32_t n = static_cast<int32_t>(std::strlen(text));
    if (fromIndex < 0) fromIndex = 0;
    // Empty text matches at fromIndex as long as that is not past the length.
    for (int32_t i = fromIndex; i + n <= length_; i++) {
        int32_t j = 0;
        while (j < n && chars_[i + j] == widen(text[j])) j++;
        if (j == n) return i;
    }
    return -1;
}

int32_t StringBuffer::lastIndexOf(const char* text) const {
    int32_t n = static_cast<int32_t>(std::strlen(text));
    // Starts at the last place where text fits. Text longer than the buffer makes i negative at
    // once and gives -1; empty text gives the length.
    for (int32_t i = length_ - n; i >= 0; i--) {
        int32_t j = 0;
        while (j < n && chars_[i + j] == widen(text[j])) j++;
        if (j == n) return i;
    }
    return -1;
}

StringBuffer* StringBuffer::substring(int32_t beginIndex, int32_t endIndex) const {
    if (beginIndex < 0 || beginIndex > endIndex || endIndex > length_) {
        String s("StringBuffer::substring:");
        s.append(" beginIndex = ")->append(beginIndex)->append(", endIndex = ")->append(endIndex);
        s.append(", len = ")->append(length_);
        throw Exception(s);
    }
    // The caller owns the result. Its capacity equals the range, so the characters can be written
    // straight into its storage, with the length set afterwards.
    auto* b = new StringBuffer(endIndex - beginIndex);
    for (int32_t i = beginIndex; i < endIndex; i++) b->chars_[i - beginIndex] = chars_[i];
    b->length_ = endIndex - beginIndex;
    return b;
}

void StringBuffer::narrowTo(std::vector<char>& out) const {
    // One extra byte holds the terminating NUL; earlier contents of out are replaced.
    out.resize(length_ + 1);
    for (int32_t i = 0; i < length_; i++) out[i] = static_cast<char>(chars_[i]);
    out[length_] = 0;
}

// A growable array of characters, the storage behind String.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class String;

// One element per character, holding the byte value sign-extended (bytes above
// 127 are negative and narrow back to the same byte). An insert into a full
// buffer raises the capacity by exactly 16; buffers never shrink. Belongs to
// one thread at a time; only the leak counters are shared (atomically).
class StringBuffer {
public:
    explicit StringBuffer(int32_t capacity);
    StringBuffer(const StringBuffer& other);  // capacity of the other, characters appended one by one
    explicit StringBuffer(const char* text);  // capacity = strlen(text)
    explicit StringBuffer(std::string_view text);  // capacity = its size
    explicit StringBuffer(const String& text);  // capacity = its length
    StringBuffer(StringBuffer&& other) noexcept;  // takes over the other's array
    StringBuffer& operator=(const StringBuffer&) = delete;
    ~StringBuffer();

    int32_t length() const { return length_; }
    int32_t capacity() const { return capacity_; }

    // Throws Exception "StringBuffer::charAt: index = I, len = L" when out of range.
    int32_t charAt(int32_t index) const;
    // Throws Exception "StringBuffer::setCharAt: index = I, len = L" when out of range.
    void setCharAt(int32_t index, int32_t c);

    void insert(int32_t pos, int32_t c);
    void insert(int32_t pos, const char* text);
    void insert(int32_t pos, std::string_view text);  // its bytes, as a C string's
    void insert(int32_t pos, const int32_t* chars, int32_t offset, int32_t count);
    void insertInt(int32_t pos, int32_t n);  // decimal
    void insertLong(int32_t pos, int64_t n);  // decimal
    void append(int32_t c) { insert(length_, c); }
    void append(const char* text) { insert(length_, text); }
    void append(std::string_view text) { insert(length_, text); }

    // Removes [start, end); an end beyond the length truncates at start.
    void remove(int32_t start, int32_t end);

    bool equals(const char* text) const;
    bool equalsIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    int32_t indexOf(const char* text, int32_t fromIndex = 0) const;
    int32_t lastIndexOf(const char* text) const;
    // New buffer with [begin, end). Throws "StringBuffer::substring: beginIndex = B,
    // endIndex = E, len = L" unless 0 <= begin <= end <= length.
    StringBuffer* substring(int32_t beginIndex, int32_t endIndex) const;

    // The characters narrowed to bytes, for output.
    void narrowTo(std::vector<char>& out) const;
    const int32_t* chars() const { return chars_.data(); }

    // Leak counters: buffers ever created and currently existing.
    static int64_t createdCount();
    static int64_t existingCount();

private:
    void makeRoom(int32_t count);
    // Makes room for count characters at pos (clamped to the text) and
    // returns where they go; the length already counts them.
    int32_t* openGap(int32_t pos, int32_t count);
    static void countConstruction();

    std::vector<int32_t> chars_;  // storage; its size is capacity_
    int32_t length_ = 0;
    int32_t capacity_ = 0;
};

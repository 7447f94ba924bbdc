// The server's text class: built by append chains that start at emptyString.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/object.h"
#include "foundation/string_buffer.h"

// A String owns its StringBuffer. Appends on emptyString create a new heap
// temporary; appends on any other String extend it in place and return it, so
// a chain `emptyString.append("a")->append(1)` yields one temporary that its
// consumer takes over (a constructor from a temporary, the log, String::free).
// Belongs to one thread at a time; emptyString is only read.
class String : public Object {
public:
    String();
    String(const char* text);  // null reads as "<null>"
    String(const String& other);  // deep copy
    String(String&& other) noexcept;
    explicit String(const StringBuffer& buffer);  // deep copy
    explicit String(StringBuffer* adopted);  // takes ownership, no copy
    explicit String(String* temporary);  // takes over a temporary's text and deletes it
    String(std::string_view text);
    explicit String(std::string&& text);  // keeps the bytes without copying them again
    ~String() override;

    String& operator=(const char* text);
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    // Exchanges texts; a temporary `other` is then deleted.
    void swap(String* other);

    int32_t length() const { return buffer_->length(); }
    bool isEmpty() const { return buffer_->length() == 0; }
    int32_t charAt(int32_t index) const { return buffer_->charAt(index); }
    // The text as a NUL-terminated C string, valid until the text changes or
    // the String is destroyed. Reading it never changes the String, so a
    // String that no thread changes may be read by several threads at once.
    const char* cString() const { return narrow_.c_str(); }
    std::string_view view() const { return narrow_; }

    // The searches and comparisons below read the narrowed copy, which holds
    // the same characters one byte each: the results are the buffer's.
    bool equals(const char* text) const { return narrow_ == text; }
    bool equals(const String& other) const { return narrow_ == other.narrow_; }
    bool equalsIgnoreCase(const char* text) const { return buffer_->equalsIgnoreCase(text); }
    bool startsWith(const char* text) const { return view().starts_with(text); }
    bool endsWith(const char* text) const { return view().ends_with(text); }
    int32_t indexOf(const char* text) const { return position(view().find(text)); }
    int32_t lastIndexOf(const char* text) const { return position(view().rfind(text)); }
    int compareTo(const char* text) const;

    // New heap Strings; the same range rule and message as StringBuffer::substring.
    String* substring(int32_t beginIndex) const;
    String* substring(int32_t beginIndex, int32_t endIndex) const;

    // The append family (see the class comment for the receiver rule).
    String* append(const char* text);  // null appends "<null>"
    String* append(const String& text);
    String* append(std::string_view text);
    String* appendChar(char c);
    String* append(int32_t n);
    String* append(int64_t n);

    bool isTemporary() const { return temporary_; }
    const StringBuffer& buffer() const { return *buffer_; }

    // Deletes a temporary; a non-temporary is left alone and logged at level 1.
    static void free(String* s);

    bool instanceOf(const char* className) const override;
    String* toString() const override;

private:
    String* target();  // the String an append writes into
    static int32_t position(size_t at) {
        return at == std::string_view::npos ? -1 : static_cast<int32_t>(at);
    }
    void appendNarrow(std::string_view text);  // to both the buffer and narrow_
    void syncNarrow();  // rebuilds narrow_ from the buffer

    static constexpr uint32_t kValid = 0x12488421;
    StringBuffer* buffer_;
    std::string narrow_;  // the characters narrowed to bytes, kept in step with buffer_
    bool temporary_ = false;
    uint32_t marker_ = kValid;
};

// Owner of a temporary String produced by an append chain.
struct StringDeleter {
    void operator()(String* s) const { delete s; }
};
using StringPtr = std::unique_ptr<String, StringDeleter>;

// The shared empty String, start of every append chain; never modified.
extern String emptyString;

// The first place of key in text at or after from, or npos, as
// std::string_view::find gives it. It looks for the key's rarest byte rather
// than its first: a key such as "<!-- x -->" would otherwise be compared at
// every "<" of an HTML page.
size_t findText(std::string_view text, std::string_view key, size_t from = 0);

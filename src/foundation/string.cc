#include "foundation/string.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "daemon/log.h"

String emptyString;

namespace {
const char* orNull(const char* text) { return text ? text : "<null>"; }
}  // namespace

String::String() : buffer_(new StringBuffer(16)) {}

String::String(const char* text) : buffer_(new StringBuffer(orNull(text))) {}

String::String(const String& other) : buffer_(new StringBuffer(*other.buffer_)) {}

String::String(String&& other) noexcept : buffer_(other.buffer_) {
    other.buffer_ = new StringBuffer(0);
    other.invalidate();
}

String::String(const StringBuffer& buffer) : buffer_(new StringBuffer(buffer)) {}

String::String(StringBuffer* adopted) : buffer_(adopted) {}

String::String(String* temporary) {
    if (temporary == nullptr) {
        buffer_ = new StringBuffer("<null>");
        return;
    }
    buffer_ = temporary->buffer_;
    cached_ = std::move(temporary->cached_);
    temporary->buffer_ = new StringBuffer(0);
    delete temporary;
}

String::String(std::string_view text) : buffer_(new StringBuffer(static_cast<int32_t>(text.size()))) {
    for (char c : text) buffer_->append(static_cast<int32_t>(static_cast<signed char>(c)));
}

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
    cached_.reset();
    *marker = 0;
}

String& String::operator=(const char* text) {
    String fresh(text);
    std::swap(buffer_, fresh.buffer_);
    std::swap(cached_, fresh.cached_);
    return *this;
}

String& String::operator=(const String& other) {
    if (this != &other) {
        Log::debug("String", "%lx::operator=(%s)", reinterpret_cast<unsigned long>(this),
                   other.cString());
        Log::debug("String", "duplicated String %lx", reinterpret_cast<unsigned long>(&other));
        cached_.reset();
        delete buffer_;
        buffer_ = new StringBuffer(*other.buffer_);
    }
    return *this;
}

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        std::swap(buffer_, other.buffer_);
        std::swap(cached_, other.cached_);
    }
    return *this;
}

void String::swap(String* other) {
    std::swap(buffer_, other->buffer_);
    std::swap(cached_, other->cached_);
    if (other->temporary_) delete other;
}

const char* String::cString() const {
    if (!cached_) {
        int32_t n = buffer_->length();
        cached_.reset(new char[n + 1]);
        const int32_t* chars = buffer_->chars();
        for (int32_t i = 0; i < n; i++) cached_[i] = static_cast<char>(chars[i]);
        cached_[n] = 0;
    }
    return cached_.get();
}

std::string_view String::view() const {
    return std::string_view(cString(), static_cast<size_t>(buffer_->length()));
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
    invalidate();
    return this;
}

String* String::append(const char* text) {
    String* s = target();
    s->buffer_->append(orNull(text));
    return s;
}

String* String::append(const String& text) { return append(text.cString()); }

String* String::append(std::string_view text) {
    String* s = target();
    for (char c : text) s->buffer_->append(static_cast<int32_t>(static_cast<signed char>(c)));
    return s;
}

String* String::appendChar(char c) {
    String* s = target();
    s->buffer_->append(static_cast<int32_t>(static_cast<signed char>(c)));
    return s;
}

String* String::append(int32_t n) {
    String* s = target();
    s->buffer_->insertInt(s->buffer_->length(), n);
    return s;
}

String* String::append(int64_t n) {
    String* s = target();
    s->buffer_->insertLong(s->buffer_->length(), n);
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

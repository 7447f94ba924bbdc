// Root of the server's small class library, and the boxed values that the
// configuration keeps as item values.
#pragma once

#include <cstdint>

class String;

// Abstract root. Values are asked for their kind by class name.
class Object {
public:
    virtual ~Object() = default;
    // True when the object is of the named class or of one of its bases;
    // every class answers for its own name and for "Object".
    virtual bool instanceOf(const char* className) const;
    // A new heap String with the value's text; the caller owns it.
    virtual String* toString() const = 0;
};

// A boxed 32-bit signed integer.
class Integer : public Object {
public:
    explicit Integer(int32_t value) : value_(value) {}
    bool instanceOf(const char* className) const override;
    String* toString() const override;  // decimal, "-" for negatives
    int32_t intValue() const { return value_; }

private:
    int32_t value_;
};

// A boxed boolean.
class Boolean : public Object {
public:
    explicit Boolean(bool value) : value_(value) {}
    bool instanceOf(const char* className) const override;
    String* toString() const override;  // "true" or "false"
    bool booleanValue() const { return value_; }

private:
    bool value_;
};

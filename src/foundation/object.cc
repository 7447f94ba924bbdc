/*
 * Answers class-name queries by comparing text, with each boxed class falling back to Object's
 * answer, and turns boxed values into new heap Strings; className must not be null, since strcmp
 * reads it.
 */
#include "foundation/object.h"

#include <cstring>

#include "foundation/string.h"

bool Object::instanceOf(const char* className) const { return std::strcmp(className, "Object") == 0; }

bool Integer::instanceOf(const char* className) const {
    return std::strcmp(className, "Integer") == 0 || Object::instanceOf(className);
}

String* Integer::toString() const {
    auto* s = new String();
    s->append(value_);
    return s;
}

bool Boolean::instanceOf(const char* className) const {
    return std::strcmp(className, "Boolean") == 0 || Object::instanceOf(className);
}

String* Boolean::toString() const { return new String(value_ ? "true" : "false"); }

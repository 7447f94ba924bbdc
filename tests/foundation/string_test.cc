/*
 * Checks the string classes, the small value objects, exception texts and the log messages about
 * misused or piled-up string memory. Ownership runs through the tests: append() on emptyString,
 * substring() and toString() hand out heap objects that the caller has to hold in a StringPtr,
 * delete, free or pass to a String that takes them over. The diagnostics tests create their
 * LogCapture before the action and search its text afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/exception.h"
#include "foundation/object.h"
#include "foundation/string.h"
#include "support/log_capture.h"

namespace {

// The message is copied into a std::string while the exception still exists, so the result
// outlives it. An action that throws nothing yields a text that matches no expected message.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage().cString();
    }
    return "(no exception)";
}

}  // namespace

TEST(String, AppendChainsStartNewTemporariesAtEmptyString) {
    // The first append() creates the temporary and the later ones extend it, so a single StringPtr
    // owns the whole chain. The braces choose the 32-bit and 64-bit integer arguments explicitly.
    StringPtr a(emptyString.append("uid = ")->append(int32_t{7})->append(", euid = ")->append(int64_t{-8}));
    StringPtr b(emptyString.append("x"));
    EXPECT_STREQ(a->cString(), "uid = 7, euid = -8");
    EXPECT_STREQ(b->cString(), "x");
    EXPECT_TRUE(a->isTemporary());
    EXPECT_NE(a.get(), b.get());
    // emptyString is shared by all chains; text left in it would turn up at the start of the next
    // one.
    EXPECT_EQ(emptyString.length(), 0);
}

TEST(String, NullTextsReadAsNullMarker) {
    // The cast selects the const char* constructor, since a String can also be built from a
    // String*.
    String s(static_cast<const char*>(nullptr));
    EXPECT_STREQ(s.cString(), "<null>");
    StringPtr t(emptyString.append(static_cast<const char*>(nullptr)));
    EXPECT_STREQ(t->cString(), "<null>");
}

TEST(String, ConstructorFromTemporaryTakesItOver) {
    String* tmp = emptyString.append("abc");
    String s(tmp);  // deletes tmp
    EXPECT_STREQ(s.cString(), "abc");
    EXPECT_FALSE(s.isTemporary());
}

TEST(String, HighBytesSurviveTheRoundTrip) {
    String s("\xff\x80z");
    // The byte 0xff comes back negative, so a caller that uses charAt() as a table index must
    // convert it to unsigned first.
    EXPECT_LT(s.charAt(0), 0);
    EXPECT_STREQ(s.cString(), "\xff\x80z");
    EXPECT_TRUE(s.equals("\xff\x80z"));
}

TEST(String, RangeErrorsCarryIndexAndLength) {
    String s("abc");
    // The substring cases delete their result, so that a missing throw fails the comparison
    // without also leaking.
    struct Case {
        const char* what;
        std::function<void()> f;
        const char* message;
    } cases[] = {
        {"charAt(7)", [&] { s.charAt(7); }, "StringBuffer::charAt: index = 7, len = 3"},
        {"charAt(-1)", [&] { s.charAt(-1); }, "StringBuffer::charAt: index = -1, len = 3"},
        {"charAt(len)", [&] { s.charAt(3); }, "StringBuffer::charAt: index = 3, len = 3"},
        {"setCharAt(len)", [&] { StringBuffer b("abc"); b.setCharAt(3, 'x'); },
         "StringBuffer::setCharAt: index = 3, len = 3"},
        {"substring(2,1)", [&] { delete s.substring(2, 1); },
         "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3"},
        {"substring(0,len+1)", [&] { delete s.substring(0, 4); },
         "StringBuffer::substring: beginIndex = 0, endIndex = 4, len = 3"},
    };
    for (auto& c : cases) EXPECT_EQ(messageOf(c.f), c.message) << c.what;
    // The end index is exclusive, so beginning at the length is allowed and gives an empty string,
    // while charAt(3) is an error.
    StringPtr empty(s.substring(3, 3));
    EXPECT_EQ(empty->length(), 0);
}

TEST(String, Searches) {
    String s("abcabc");
    EXPECT_TRUE(s.startsWith(""));
    EXPECT_TRUE(s.startsWith("abc"));
    // The suffix has seven characters and the text six, so the comparison must not start before
    // the text.
    EXPECT_FALSE(s.endsWith("xabcabc"));
    EXPECT_TRUE(s.endsWith("cabc"));
    EXPECT_EQ(s.indexOf("bc"), 1);
    EXPECT_EQ(s.indexOf("zz"), -1);
    EXPECT_EQ(s.lastIndexOf("bc"), 4);
    EXPECT_TRUE(s.equalsIgnoreCase("ABCabc"));
    EXPECT_LT(s.compareTo("b"), 0);
}

// findText finds what std::string_view::find finds, for every start: keys
// whose rarest byte is first, inside or last, repeated near-misses, matches
// at both ends, keys longer than what is left, the empty key.
TEST(String, FindTextAgreesWithFind) {
    const std::string_view text =
        "@A@<i18n>x</i18n> <i18n <!-- a --><!-- b -->\xF6@VERSION@@VERSION utf-8 <i18n>";
    const std::string_view keys[] = {"@",       "@A@",       "<i18n>",    "</i18n>", "<!-- b -->",
                                     "\xF6@",   "@VERSION@", "@VERSION ", "utf-8",   "utf-8 <i18n>",
                                     "<i18n>x", "i18n",      "not there", "",        text};
    for (std::string_view key : keys)
        for (size_t from = 0; from <= text.size() + 1; from++)
            EXPECT_EQ(findText(text, key, from), text.find(key, from))
                << "key <" << key << "> from " << from;
}

TEST(StringBuffer, DecimalInsertionAndGrowth) {
    StringBuffer b("x");
    b.insertInt(0, -305);
    std::vector<char> out;
    b.narrowTo(out);
    // The comparison needs narrowTo() to end the text with a 0 byte, and reusing out needs it to
    // replace the former contents.
    EXPECT_STREQ(out.data(), "-305x");
    StringBuffer z("x");
    z.insertInt(0, 0);
    z.narrowTo(out);
    EXPECT_STREQ(out.data(), "0x");
    StringBuffer m(16);
    // INT32_MIN has no positive counterpart in 32 bits, so its digits cannot come from simply
    // negating the value.
    m.insertInt(0, INT32_MIN);
    m.narrowTo(out);
    EXPECT_STREQ(out.data(), "-2147483648");

    StringBuffer full(16);
    for (int i = 0; i < 16; i++) full.append('a');
    EXPECT_EQ(full.capacity(), 16);
    // Sixteen characters fill the buffer exactly without growth; the seventeenth doubles it to 32.
    full.append('b');
    EXPECT_EQ(full.capacity(), 32);
}

TEST(StringBuffer, RemoveRanges) {
    StringBuffer b("abcdef");
    // The range is half open: 1 to 3 removes b and c and leaves "adef".
    b.remove(1, 3);
    std::vector<char> out;
    b.narrowTo(out);
    EXPECT_STREQ(out.data(), "adef");
    // An end past the length is cut to it, so everything from index 2 goes and no exception is
    // thrown.
    b.remove(2, 100);
    b.narrowTo(out);
    EXPECT_STREQ(out.data(), "ad");
}

TEST(StringDiagnostics, FreeOfNonTemporaryIsLoggedAndKept) {
    LogCapture log;
    String s("keep");
    // This String lives on the stack, so deleting it would be wrong; free() has to log it and
    // leave the text intact.
    String::free(&s);
    EXPECT_STREQ(s.cString(), "keep");
    EXPECT_TRUE(log.contains("String::free: non-tmp string: <keep>")) << log.text();
    String::free(emptyString.append("gone"));  // a temporary: deleted, not logged
    EXPECT_FALSE(log.contains("gone"));
}

TEST(StringDiagnostics, SecondDestructionIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build also checks for undefined behaviour, and a second
    // destruction is exactly that: it is refused before the marker is read.
    GTEST_SKIP() << "a second destruction is undefined behaviour, which this build stops";
#endif
    LogCapture log;
    // The object sits in a plain buffer, so its destructor runs only when called by hand and the
    // storage outlasts it.
    alignas(String) unsigned char storage[sizeof(String)];
    auto* s = new (storage) String("twice");
    s->~String();
    s->~String();
    EXPECT_TRUE(log.contains("tried to free invalid String")) << log.text();
}

TEST(StringDiagnostics, LeakCounterReportsEveryTenBuffersPastTheThreshold) {
    LogCapture log;
    // Keeps the new buffers alive; otherwise the count would not rise and the loop would not end.
    std::vector<std::unique_ptr<StringBuffer>> held;
    // The loop aims 12 above the larger of this count and 100: from 0 it stops at 112, from 130 at
    // 142. Twelve new buffers are enough to cross a multiple of ten.
    int64_t start = StringBuffer::existingCount();
    // Fill up to 120 existing buffers; reports come at 101 and 111 (or at the
    // next multiple when other buffers already exist).
    while (StringBuffer::existingCount() < std::max<int64_t>(start, 100) + 12)
        held.push_back(std::make_unique<StringBuffer>(1));
    EXPECT_TRUE(log.contains("StringBuffer: no = ")) << log.text();
    EXPECT_TRUE(log.contains(" existing = ")) << log.text();
}

TEST(Values, InstanceOfAndToString) {
    Integer i(-42);
    Boolean t(true);
    String s("x");
    EXPECT_TRUE(i.instanceOf("Integer") && i.instanceOf("Object") && !i.instanceOf("String"));
    EXPECT_TRUE(t.instanceOf("Boolean") && t.instanceOf("Object"));
    EXPECT_TRUE(s.instanceOf("String") && s.instanceOf("Object") && !s.instanceOf("Integer"));
    // The Integer(0) temporary is gone after this declaration, so its text has to stand on its
    // own.
    StringPtr a(i.toString()), b(t.toString()), c(Integer(0).toString());
    EXPECT_STREQ(a->cString(), "-42");
    EXPECT_STREQ(b->cString(), "true");
    EXPECT_STREQ(c->cString(), "0");
}

TEST(ExceptionTest, FormatsAndCutsAt4095) {
    Exception e("error %d: %s", 3, "x");
    EXPECT_STREQ(e.getMessage().cString(), "error 3: x");
    EXPECT_EQ(e.getHint().length(), 0);
    std::string longText(5000, 'a');
    // Passed through "%s" so that the long text is an argument and not itself a format.
    Exception l("%s", longText.c_str());
    EXPECT_EQ(l.getMessage().length(), 4095);
    try {
        // The hint is formatted like the message, and must survive from the temporary into the
        // object that is caught.
        throw Exception("m").setHint("<b>%s</b>", "h");
    } catch (const Exception& c) {
        EXPECT_STREQ(c.getHint().cString(), "<b>h</b>");
    }
}

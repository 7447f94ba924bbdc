// The language services of AcceptLanguage on real files: the client
// language markers, language variants and the catalogues.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"
#include "support/temp_dir.h"
#include "web/http_request.h"

namespace {

// Feeds language tags to AcceptLanguage and checks what it does with real files in a temporary
// directory: choosing a client language by marker files, picking the variant of a page, and
// replacing i18n elements from catalogues named `messages` plus a language suffix. The tests write
// the files first, then go through the fixture's helpers, which build a new AcceptLanguage for
// each call, as a new request would. The last tests cover repeated translation, comparing it with
// a simple reference version on random pages, and its upper bound.
AcceptLanguage accepting(const std::vector<std::string>& tags) {
    AcceptLanguage languages;
    for (const std::string& tag : tags) languages.add(String(tag.c_str()));
    return languages;
}

std::string join(const std::vector<std::string>& tags) {
    std::string out;
    for (const std::string& tag : tags) out += tag + " ";
    return out;
}

class CatalogueTest : public ::testing::Test {
  protected:
    // The path ends in a slash, the form in which chooseLanguage and translate are handed the
    // directory.
    String configDir() const { return String((dir_.path() + "/").c_str()); }
    void write(const std::string& name, const std::string& text) const { dir_.write(name, text); }

    // AcceptLanguage::translate rewrites its argument in place, so the page is copied into a
    // String first and the caller's text stays as it was.
    std::string translate(const std::vector<std::string>& tags, const std::string& page) const {
        String text(std::string_view{page});
        accepting(tags).translate(text, configDir());
        return std::string(text.view());
    }
    // Takes the name without a language suffix and passes the full path; finding the variant
    // beside it is left to AcceptLanguage.
    std::string readLocalized(const std::vector<std::string>& tags, const std::string& name) const {
        return std::string(accepting(tags).readLocalized(String(dir_.file(name).c_str())).view());
    }

    TempDir dir_;
};

}  // namespace

TEST_F(CatalogueTest, ChooseLanguageTakesTheFirstEntryWithAClientMarker) {
    // The markers are empty: their names decide, not their contents. There is none for de_DE and
    // none for plain fr, so "de-de" and "fr" both have to be passed over.
    write("Lyradesk/i18n/Messages_de.properties", "");
    write("Lyradesk/i18n/Messages_fr_CA.properties", "");
    struct Case {
        std::vector<std::string> tags;
        std::string expected;  // language/country
    } cases[] = {
        {{"de-de", "de;q=0.8"}, "de/"},  // de_DE needs its own marker
        {{"fr-ca", "de"}, "fr/CA"},
        {{"fr", "it", "de;q=0.1"}, "de/"},
        {{"fr", "it"}, "/"},
        {{}, "/"},
    };
    for (const Case& c : cases) {
        AcceptLanguage languages = accepting(c.tags);
        String language = languages.chooseLanguage(configDir());
        // The choice is returned and also kept in the object, where language() and country() read
        // it.
        EXPECT_EQ(language.view(), languages.language().view());
        EXPECT_EQ(std::string(languages.language().view()) + "/" +
                      std::string(languages.country().view()),
                  c.expected)
            << "tags: " << join(c.tags);
    }

    // Both tags have the same quality, so "it" comes first but has no marker yet, and "de" is
    // chosen. Adding the Italian marker afterwards must not change the answer, because the first
    // choice stays with the object.
    AcceptLanguage once = accepting({"it", "de"});
    EXPECT_EQ(once.chooseLanguage(configDir()).view(), "de");
    write("Lyradesk/i18n/Messages_it.properties", "");
    EXPECT_EQ(once.chooseLanguage(configDir()).view(), "de");
}

TEST_F(CatalogueTest, ReadLocalizedTakesTheBestVariant) {
    write("status.html", "plain");
    write("status_fr.html", "fr");
    write("status_de.html", "de");
    write("status_de_AT.html", "de_AT");
    write("head", "head");
    write("head_de", "head de");
    write("lyr.d/head", "dotted dir");
    // The language goes before the file's suffix, as in status_de.html, or at the end of a name
    // without one, as in head_de. With "en" first the search ends at the unsuffixed page and "fr"
    // is not reached, while "en-us" finds no file of its own and passes on to "de".
    struct Case {
        std::vector<std::string> tags;
        std::string name;
        std::string expected;
    } cases[] = {
        {{"fr", "en"}, "status.html", "fr"},
        {{"en", "fr"}, "status.html", "plain"},  // the unsuffixed page is the English one
        {{"en-us", "de"}, "status.html", "de"},  // en with a country is not plain English
        {{"de-at", "de"}, "status.html", "de_AT"},
        {{"it", "es"}, "status.html", "plain"},
        {{}, "status.html", "plain"},
        {{"de"}, "head", "head de"},
        {{"de"}, "lyr.d/head", "dotted dir"},  // a dot in a directory name is no suffix
    };
    for (const Case& c : cases)
        EXPECT_EQ(readLocalized(c.tags, c.name), c.expected) << c.name << " for " << join(c.tags);

    try {
        readLocalized({"de"}, "missing.html");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The message names the path that was asked for, not a variant such as missing_de.html.
        EXPECT_EQ(e.getMessage().view(), "Cannot open " + dir_.file("missing.html"));
    }
}

TEST_F(CatalogueTest, CatalogueLineFormat) {
    // The key is compared with the start of a line and must be followed by optional spaces and
    // "=". So "No" does not match "Notes = Notizen", a leading space spoils a match, and "a=b =
    // c=d" answers to "a", "a=b" and "a=b = c". The first matching line wins even when its value
    // is empty. A backslash right before a newline joins the next line with its leading blanks
    // kept: "first " and "  second" give three spaces.
    struct Case {
        std::string catalogue;
        std::string key;
        std::string expected;
    } cases[] = {
        {"Sessions  =   Sitzungen\n", "Sessions", "Sitzungen"},
        {"Sessions=Sitzungen\n", "Sessions", "Sitzungen"},
        {" Sessions = Sitzungen\n", "Sessions", "Sessions"},
        {"sessions = Sitzungen\n", "Sessions", "Sessions"},
        {"Notes = Notizen\nNo = Nr.\n", "No", "Nr."},
        {"Notes = Notizen\n", "No", "No"},
        {"No: Nr.\n", "No", "No"},
        {"GB written = GB geschrieben", "GB written", "GB geschrieben"},
        {"GB written  = GB", "GB written ", "GB"},
        {"a=b = c=d\n", "a", "b = c=d"},
        {"a=b = c=d\n", "a=b", "c=d"},
        {"a=b = c=d\n", "a=b = c", "d"},
        {" = blank key\n", "", "blank key"},
        {"Text = first \\\n  second\n", "Text", "first   second"},
        {"Text = a\\\nb\\\nc\nd\n", "Text", "abc"},
        {"Text = a\\\n\nb\n", "Text", "a"},
        {"Text = a\\", "Text", "a\\"},
        {"Text = a\\\n", "Text", "a"},
        {"Text = a \\ b\n", "Text", "a \\ b"},
        {"Text = crlf\r\n", "Text", "crlf\r"},
        {"Text =\nText = second\n", "Text", ""},
        {"# Text = comment\nText = first\nText = second\n", "Text", "first"},
    };
    for (const Case& c : cases) {
        // All rows reuse one file name, so a row passes only if the rewritten catalogue is
        // noticed. Where no line matches, the expected text is the key itself.
        write("messages", c.catalogue);
        EXPECT_EQ(translate({}, "<i18n>" + c.key + "</i18n>"), c.expected)
            << "catalogue: " << c.catalogue;
    }
}

TEST_F(CatalogueTest, TranslateWalksTheCataloguesInOrderOfPreference) {
    write("messages", "Both = default\nDefault = default only\n");
    write("messages_de", "Both = Deutsch\nGerman = nur Deutsch\n");
    write("messages_de_AT", "Both = Österreich\n");
    std::string page =
        "<i18n>Both</i18n>|<i18n>Default</i18n>|<i18n>German</i18n>|<i18n>Nowhere</i18n>";
    // Every key is looked up separately: through the accepted languages in order, then in the
    // unsuffixed catalogue, and finally it stands for itself. For "de-at, de" this takes Both from
    // messages_de_AT, German from messages_de and Default from messages. "de-ch" alone does not
    // fall back to messages_de, so German stays a key there.
    struct Case {
        std::vector<std::string> tags;
        std::string expected;
    } cases[] = {
        {{"de-de", "de;q=0.8"}, "Deutsch|default only|nur Deutsch|Nowhere"},
        {{"de-at", "de;q=0.8"}, "Österreich|default only|nur Deutsch|Nowhere"},
        {{"fr", "de;q=0.5"}, "Deutsch|default only|nur Deutsch|Nowhere"},
        {{"de-ch"}, "default|default only|German|Nowhere"},
        {{}, "default|default only|German|Nowhere"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translate(c.tags, page), c.expected) << "tags: " << join(c.tags);
}

// Files are kept between requests, but every edit shows with the next one,
// also one that keeps the size, and a removed file is gone.
TEST_F(CatalogueTest, EditedFilesTakeEffectWithTheNextRequest) {
    write("messages", "K = one\n");
    write("page.html", "<i18n>K</i18n> page 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // settled: kept
    const auto render = [&] { return translate({"de"}, readLocalized({"de"}, "page.html")); };
    EXPECT_EQ(render(), "one page 1");
    EXPECT_EQ(render(), "one page 1");
    // Both new texts are exactly as long as the old ones, so a comparison of sizes would miss the
    // edit. The next render follows without a pause.
    write("messages", "K = two\n");
    write("page.html", "<i18n>K</i18n> page 2");
    EXPECT_EQ(render(), "two page 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(render(), "two page 2");
    std::filesystem::remove(dir_.file("messages"));
    EXPECT_EQ(render(), "K page 2");
}

// What a translation puts in place is searched again, also where it
// completes a tag with the text just before it.
TEST_F(CatalogueTest, WhatATranslationPutsInPlaceIsTranslatedAgain) {
    // The value of C lacks its first "<". In "<<i18n>C</i18n>" the page supplies it: the
    // replacement leaves "<i18n>B</i18n>", which then becomes "b".
    write("messages", "A = <i18n>B</i18n>\nB = b\nC = i18n>B</i18n>\n");
    struct Case {
        std::string page;
        std::string expected;
    } cases[] = {
        {"[<i18n>A</i18n>]", "[b]"},
        {"<<i18n>C</i18n>", "b"},
        {"x<<i18n>C</i18n>y<i18n>B</i18n>", "xbyb"},
        {"<i18n>x<i18n>B</i18n>", "xB"},  // an unknown key holding a tag keeps it for the next
    };
    for (const Case& c : cases) EXPECT_EQ(translate({}, c.page), c.expected) << c.page;
}

// The translation done the plain way: each element found from just before
// the previous one, its tags removed, its key replaced in place.
std::string translatedPlainly(std::string text, const std::map<std::string, std::string>& texts) {
    size_t from = 0;
    // The bound is needed because a translation may contain its own key and would otherwise be
    // replaced forever. A round with an unknown key counts too.
    for (int n = 0; n < AcceptLanguage::kMaxTranslations; n++) {
        size_t open = text.find("<i18n>", from);
        if (open == std::string::npos) break;
        // The opening tag goes before the closing one is looked for, so an element without an end
        // still loses its tag. After the erase the key starts at `open`.
        text.erase(open, 6);
        size_t close = text.find("</i18n>", open);
        if (close == std::string::npos) break;
        text.erase(close, 7);
        // The opening tag has six characters, so up to five of them can stand before the replaced
        // text and be completed by it. For open = 7 the search resumes at 2; below 5 it starts at
        // 0, since the unsigned subtraction would wrap.
        from = open >= 5 ? open - 5 : 0;
        auto found = texts.find(text.substr(open, close - open));
        if (found != texts.end()) text.replace(open, close - open, found->second);
    }
    return text;
}

// Pages put together at random from pieces of tags and keys, with
// translations that hold such pieces too, come out as the plain way has them.
TEST_F(CatalogueTest, TranslationAgreesWithThePlainWayOnPagesOfTagPieces) {
    // Several values are halves of tags that become whole only beside the right neighbour; F
    // removes its element, which can join the text on both sides.
    const std::map<std::string, std::string> texts = {{"A", "a"},
                                                      {"B", "<i18n>A</i18n>"},
                                                      {"C", "i18n>A</i18n>"},
                                                      {"D", "<"},
                                                      {"E", "</i18n"},
                                                      {"F", ""},
                                                      {"G", "<i18"},
                                                      {"H", "i18n>A</i18n> and on <i18"}};
    std::string catalogue;
    for (const auto& [key, text] : texts) catalogue += key + " = " + text + "\n";
    write("messages", catalogue);
    const std::vector<std::string> pieces = {"<i18n>", "</i18n>", "<", "i18n>", "<i18", "n>",
                                             "A",      "B",       "C", "D",     "E",    "F",
                                             "G",      "H",       "x", "<td>",  "</",   ">"};
    // The fixed seed gives the same pages in every run, so a failure can be repeated.
    std::mt19937 random(18);
    for (int round = 0; round < 2000; round++) {
        std::string page;
        // The remainder is 0 to 11 and the loop includes 0, which makes 1 to 12 pieces.
        for (int i = static_cast<int>(random() % 12); i >= 0; i--)
            page += pieces[random() % pieces.size()];
        ASSERT_EQ(translate({}, page), translatedPlainly(page, texts)) << "page: " << page;
    }
}

TEST_F(CatalogueTest, TranslationIsBoundedAndStopsAtAnOpenElement) {
    write("messages", "K = t\n");
    std::string page;
    for (int i = 0; i < 1001; i++) page += "<i18n>K</i18n>";
    // 1001 elements are one more than the bound, so the last must come out untouched, tags
    // included. Changing kMaxTranslations means changing these numbers.
    EXPECT_EQ(translate({}, page), std::string(1000, 't') + "<i18n>K</i18n>");

    // An element without its end loses its opening tag and ends the translation.
    EXPECT_EQ(translate({}, "<i18n>K</i18n> <i18n>K <i18n>K"), "t K <i18n>K");
    EXPECT_EQ(translate({}, "no elements"), "no elements");
    // No catalogue at all leaves the keys.
    std::filesystem::remove(dir_.file("messages"));
    EXPECT_EQ(translate({"de"}, "<i18n>K</i18n>"), "K");
}

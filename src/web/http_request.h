// One HTTP/1.0 request as read from a connection, with the browser's list of
// accepted languages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/connection_stream.h"
#include "foundation/string.h"

// The languages a browser accepts, in order of preference, and the services
// built on them: the choice of the client program's language, the lookup of a
// file's language variant and the translation of "<i18n>" keys. Belongs to the
// request that holds it (one thread); the files it reads are read anew on
// every call, so edited catalogues take effect at once.
class AcceptLanguage {
  public:
    static constexpr int32_t kMaxEntries = 20;
    // At most this many "<i18n>" elements of one page are translated.
    static constexpr int32_t kMaxTranslations = 1000;

    struct Entry {
        char language[2];  // lower case letters
        char country[2];   // upper case letters, or two blanks when the tag had none
        int32_t quality;   // 100 for 1.0
        bool hasCountry() const { return country[0] != ' '; }
    };

    // Adds one tag of an Accept-Language value ("de-DE;q=0.8"); tags beyond
    // the 20th and tags whose letters do not fit are ignored. Entries stay
    // sorted by falling quality; equal qualities keep their order of arrival.
    void add(const String& tag);

    int32_t count() const { return count_; }
    const Entry& entry(int32_t i) const { return entries_[static_cast<size_t>(i)]; }
    // The accepted entries in order, "ll" or "ll_CC", joined by ", ".
    String locales() const;

    // The language of the client program for this request: the first entry
    // whose marker file configDir/Lyradesk/i18n/Messages_ll[_CC].properties
    // exists. Chosen once per request; empty when no marker fits. Sets
    // language() and country() (empty when the entry has no country).
    String chooseLanguage(const String& configDir);
    const String& language() const { return language_; }
    const String& country() const { return country_; }

    // The text of the best language variant of the file at path ("page_de.html"
    // for "page.html", "head_de" for "head"), or of the file itself; an entry
    // "en" without a country takes the file itself. Throws "Cannot open %s"
    // (with the path) when the chosen file cannot be opened.
    String readLocalized(const String& path) const;
    // The same text, shared with the cache of page files (never changed).
    std::shared_ptr<const std::string> readLocalizedText(std::string_view path) const;

    // Replaces every "<i18n>key</i18n>" of page (at most kMaxTranslations) by
    // the key's text from the first catalogue that defines it: the catalogues
    // configDir/messages_ll[_CC] in order of preference, then configDir/messages.
    // An undefined key stays as it is; an "<i18n>" without its "</i18n>" is
    // removed and ends the translation. Throws "Cannot open %s" when a
    // catalogue exists but cannot be read. Returns page.
    String& translate(String& page, const String& configDir) const;
    // The same on a page held as bytes.
    void translate(std::string& page, const String& configDir) const;

    // The text of key in one catalogue's text, or false when it defines none.
    static bool lookUp(std::string_view catalogue, std::string_view key, std::string& text);

  private:
    // "_ll" or "_ll_CC".
    static std::string tagSuffix(const Entry& entry);

    std::array<Entry, kMaxEntries> entries_{};
    int32_t count_ = 0;
    String language_;
    String country_;
};

// Reads the request line and the header lines of one request. Copyable (the
// page server keeps its own copy); used by one thread.
class HTTPRequest {
  public:
    // At most this many words of one header line make its value.
    static constexpr int32_t kMaxHeaderWords = 1000;

    // Reads from in. A request whose method is neither GET nor HEAD (any case)
    // is read only up to and including its method word. Throws "method
    // expected", "URI expected", "protocol expected", "EOL expected" or
    // ": expected".
    explicit HTTPRequest(ConnectionStream& in);

    // True for GET and HEAD in any case.
    bool isGetOrHead() const;
    bool isHead() const { return method.equalsIgnoreCase("HEAD"); }

    String method;    // as sent
    String uri;       // as sent, no decoding of escapes
    String protocol;  // as sent
    String host;      // first word of the last Host header, or empty
    // The headers of a WebSocket handshake, each the last one's words: those
    // of Upgrade and Connection with a blank between them, those of Origin,
    // Sec-WebSocket-Key and Sec-WebSocket-Version as they follow each other
    // (none of them holds blanks).
    String upgrade;
    String connection;
    String origin;
    String webSocketKey;
    String webSocketVersion;
    AcceptLanguage acceptLanguage;
};

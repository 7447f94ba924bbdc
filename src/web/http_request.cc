/*
 * Turns the words that a HeaderTokenizer takes from a connection into the fields of one
 * HTTPRequest, all within its constructor. The request line comes first, then one pass per header
 * line, which stores the headers with a field of their own and merely logs the others. The words
 * of Accept-Language go to AcceptLanguage::add, which parses a tag into an Entry and inserts it by
 * quality. That sorted list is what locales() prints, with tagSuffix giving the written form of an
 * entry.
 */
#include "web/http_request.h"

#include <string>

#include "foundation/log.h"
#include "foundation/exception.h"
#include "foundation/header_tokenizer.h"

namespace {

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The quality of the rest of a tag: 100 unless it is ";q=" and a value. Only
// the first two decimals count; leading zeros before the point are skipped.
int32_t qualityOf(std::string_view rest) {
    if (rest.size() < 3 || rest.substr(0, 3) != ";q=") return 100;
    size_t p = 3;
    while (p < rest.size() && rest[p] == '0') p++;
    int32_t quality = 100;
    // For ";q=0.85" the loop has skipped the zero, so p is at the point: the 8 gives 80 and the 5
    // makes it 85. For ";q=1.0" p is at the 1, which is no point, and 100 stays.
    if (p + 1 < rest.size() && rest[p] == '.' && isDigit(static_cast<unsigned char>(rest[p + 1]))) {
        quality = 10 * (rest[p + 1] - '0');
        if (p + 2 < rest.size() && isDigit(static_cast<unsigned char>(rest[p + 2])))
            quality += rest[p + 2] - '0';
    }
    return quality;
}

}  // namespace

// The checks that can refuse a tag come before the list is touched, so an ignored tag changes
// nothing.
void AcceptLanguage::add(const String& tag) {
    std::string_view t = tag.view();
    if (count_ >= kMaxEntries || t.size() < 2) return;
    Entry entry{};
    for (int i = 0; i < 2; i++) {
        int c = static_cast<unsigned char>(t[static_cast<size_t>(i)]);
        // "D" (68) becomes "d" (100). Characters up to 96 that are no capitals land outside a to z
        // and are refused by the next test.
        if (c <= 96) c += 32;
        if (c < 'a' || c > 'z') return;
        entry.language[i] = static_cast<char>(c);
    }
    size_t restStart = 2;
    entry.country[0] = entry.country[1] = ' ';
    // "de-DE" gets its country here and its rest starts at 5. "de;q=0.8" keeps the two blanks that
    // hasCountry() tests for, and its rest starts at 2.
    if (t.size() > 4 && (t[2] == '-' || t[2] == '_')) {
        for (int i = 0; i < 2; i++) {
            int c = static_cast<unsigned char>(t[static_cast<size_t>(3 + i)]);
            if (c > 90) c -= 32;
            if (c < 'A' || c > 'Z') return;
            entry.country[i] = static_cast<char>(c);
        }
        restStart = 5;
    }
    entry.quality = qualityOf(t.substr(restStart));

    // The search passes equal qualities, so 80 added to 100, 80, 50 goes to index 2 and 50 moves
    // to index 3. As count_ is below kMaxEntries here, the shift stays inside entries_.
    int32_t at = 0;
    while (at < count_ && entries_[static_cast<size_t>(at)].quality >= entry.quality) at++;
    for (int32_t i = count_; i > at; i--)
        entries_[static_cast<size_t>(i)] = entries_[static_cast<size_t>(i - 1)];
    entries_[static_cast<size_t>(at)] = entry;
    count_++;
    Log::debug("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
               entry.country[0], entry.country[1], entry.quality);
}

String AcceptLanguage::locales() const {
    std::string out;
    for (int32_t i = 0; i < count_; i++) {
        if (i > 0) out += ", ";
        std::string suffix = tagSuffix(entries_[static_cast<size_t>(i)]);
        // Drops the leading "_", so "_de_DE" is listed as "de_DE".
        out += suffix.substr(1);
    }
    return String(std::string_view(out));
}

std::string AcceptLanguage::tagSuffix(const Entry& entry) {
    std::string suffix = "_";
    suffix.append(entry.language, 2);
    if (entry.hasCountry()) {
        suffix += '_';
        suffix.append(entry.country, 2);
    }
    return suffix;
}

HTTPRequest::HTTPRequest(ConnectionStream& in) {
    HeaderTokenizer tokens(in);
    if (tokens.nextToken() != HeaderTokenizer::kWord) throw Exception("method expected");
    method = tokens.getWord();
    // For other methods nothing more is read, so uri, protocol and the header fields stay empty.
    if (!isGetOrHead()) return;
    if (tokens.nextToken() != HeaderTokenizer::kWord) throw Exception("URI expected");
    uri = tokens.getWord();
    if (tokens.nextToken() != HeaderTokenizer::kWord) throw Exception("protocol expected");
    protocol = tokens.getWord();
    if (tokens.nextToken() != HeaderTokenizer::kEndOfLine) throw Exception("EOL expected");

    // Header lines up to the empty line that ends the request.
    for (;;) {
        int token = tokens.nextToken();
        if (token == HeaderTokenizer::kEndOfLine) return;
        if (token != HeaderTokenizer::kWord) throw Exception(": expected");
        String name = tokens.getWord();
        if (tokens.nextToken() != HeaderTokenizer::kWord || !tokens.getWord().equals(":"))
            throw Exception(": expected");

        bool isHost = name.equalsIgnoreCase("Host");
        bool isLanguage = name.equalsIgnoreCase("Accept-Language");
        String* handshake = nullptr;
        bool spaced = false;
        if (name.equalsIgnoreCase("Upgrade")) {
            handshake = &upgrade;
            spaced = true;
        } else if (name.equalsIgnoreCase("Connection")) {
            handshake = &connection;
            spaced = true;
        } else if (name.equalsIgnoreCase("Origin")) {
            handshake = &origin;
        } else if (name.equalsIgnoreCase("Sec-WebSocket-Key")) {
            handshake = &webSocketKey;
        } else if (name.equalsIgnoreCase("Sec-WebSocket-Version")) {
            handshake = &webSocketVersion;
        }
        // value is built for the log alone; joined is what the handshake field receives.
        std::string value;
        std::string joined;
        int32_t words = 0;
        while (tokens.nextToken() == HeaderTokenizer::kWord) {
            // The words past the limit must still be taken from the tokenizer, because the next
            // header line begins only after this one's end.
            if (++words > kMaxHeaderWords) continue;  // read and dropped
            const String& word = tokens.getWord();
            if (words > 1) value += ' ';
            value += word.view();
            if (isHost && words == 1) host = word;
            if (isLanguage && !word.equals(",")) acceptLanguage.add(word);
            if (handshake != nullptr) {
                if (spaced && words > 1) joined += ' ';
                joined += word.view();
            }
        }
        // Assigned after the whole line is read, so a repeated header replaces the earlier value,
        // while repeated Accept-Language lines add to one list.
        if (handshake != nullptr) *handshake = String(std::string_view(joined));
        Log::debug("HTTPRequest", "- <%s> <%s>", name.cString(), value.c_str());
    }
}

bool HTTPRequest::isGetOrHead() const {
    return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD");
}

/*
 * Escapes text for HTML in one pass over its bytes, so the ampersands it writes are not escaped
 * again, but text that is already escaped would be.
 */
#include "web/html.h"

#include <string>

String htmlEscape(const String& text) {
    std::string out;
    for (char c : text.view()) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Bytes of multibyte UTF-8 characters match no case and pass unchanged.
                out += c;
        }
    }
    return String(std::move(out));
}

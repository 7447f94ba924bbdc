/*
 * Cuts header text into tokens by peeking at each byte before taking it, so the byte that ends a
 * word stays for the next call.
 */
#include "foundation/header_tokenizer.h"

int HeaderTokenizer::nextToken() {
    word_ = String();
    for (;;) {
        int c = in_.peek();
        if (c < 0) return kEndOfStream;
        if (c > ' ') return readWord();
        in_.read();
        if (c == '\r') {
            if (in_.peek() == '\n') in_.read();
            return kEndOfLine;
        }
        if (c == '\n') return kEndOfLine;
    }
}

int HeaderTokenizer::readWord() {
    for (int32_t n = 0; n < kMaxWord; n++) {
        int c = in_.peek();
        if (c < 0) {
            word_ = String();
            return kEndOfStream;
        }
        if (c <= ' ') return kWord;
        if (c == ':' || c == ',') {
            // For "Host:" the first call stops before the colon; the next finds word_ empty and
            // returns ":" alone.
            if (word_.isEmpty()) {
                in_.read();
                word_.appendChar(static_cast<char>(c));
            }
            return kWord;
        }
        in_.read();
        word_.appendChar(static_cast<char>(c));
    }
    return kWord;
}

/*
 * Turns header bytes into tokens with one byte of lookahead: nextToken() skips separators and
 * handles line ends itself, and on the first byte of a word it resets the stream so that
 * readWord() reads that byte again.
 */
#include "foundation/header_tokenizer.h"

int HeaderTokenizer::nextToken() {
    word_ = String();
    for (;;) {
        in_.mark(1);
        int c = in_.read();
        if (c < 0) return kEndOfStream;
        if (c == '\r') {
            in_.mark(1);
            if (in_.read() != '\n') in_.reset();
            return kEndOfLine;
        }
        if (c == '\n') return kEndOfLine;
        if (c > ' ') {
            in_.reset();
            return readWord();
        }
    }
}

int HeaderTokenizer::readWord() {
    for (int32_t n = 0; n < kMaxWord; n++) {
        in_.mark(1);
        int c = in_.read();
        if (c < 0) {
            word_ = String();
            return kEndOfStream;
        }
        if (c <= ' ') {
            in_.reset();
            return kWord;
        }
        if (c == ':' || c == ',') {
            // For "Host:" the colon is given back after "Host" and becomes the next token, as
            // word_ is then empty.
            if (word_.isEmpty())
                word_.appendChar(static_cast<char>(c));
            else
                in_.reset();
            return kWord;
        }
        word_.appendChar(static_cast<char>(c));
    }
    return kWord;
}

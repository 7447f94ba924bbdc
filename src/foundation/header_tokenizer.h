// Words and line ends of HTTP header text.
#pragma once

#include "foundation/connection_stream.h"
#include "foundation/string.h"

// Splits the input into tokens: bytes 0 to 32 separate words, a word is a run
// of bytes 33 to 255 of at most 1024 bytes, ":" and "," are words of their
// own, CR LF, a lone CR and a lone LF are one end of line each. Reads through
// a ConnectionStream it does not own, never past the token it returns; one
// thread at a time.
class HeaderTokenizer {
  public:
    static constexpr int kEndOfStream = 0;
    static constexpr int kEndOfLine = 1;
    static constexpr int kWord = 3;
    static constexpr int32_t kMaxWord = 1024;

    explicit HeaderTokenizer(ConnectionStream& in) : in_(in) {}

    // Returns kEndOfStream, kEndOfLine or kWord; for a word its text is left
    // in getWord(). A word cut off by the end of the input is dropped and
    // kEndOfStream returned; a longer word continues as the next token.
    int nextToken();
    const String& getWord() const { return word_; }

  private:
    int readWord();

    ConnectionStream& in_;
    String word_;
};

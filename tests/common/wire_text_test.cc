/*
 * Checks two text codings with tables of plain and coded names, running each pair in both
 * directions so that encoder and decoder are held to one mapping.
 */
#include "common/wire_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string decoded4(const std::string& text) {
    // Decoding works in place, so it gets a copy and the caller's text stays as it was.
    std::string buffer = text;
    decodeArgument(buffer.data(), 4);
    return buffer.c_str();
}

}  // namespace

TEST(EncodeArgument, OneWordThatDecodesToTheSameName) {
    // A percent sign is itself coded, or "%41" would come back as another name.
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "plain.txt"},
        {"my file", "my%20file"},
        {"100%", "100%25"},
        {"%41", "%2541"},
        {"%u20ac", "%25u20ac"},
        {"tab\there", "tab%09here"},
        {"line\r\nend", "line%0D%0Aend"},
        {"del\x7f", "del%7F"},
        {"back\\slash\\_", "back\\slash\\_"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9%20\xe2\x82\xac"},
        {"-rf #1 ;$(x)`'\"", "-rf%20#1%20;$(x)`'\""},
        {"", ""},
    };
    for (const auto& [name, wire] : cases) {
        EXPECT_EQ(encodeArgument(name), wire) << name;
        EXPECT_EQ(decoded4(wire), name) << wire;
        EXPECT_EQ(wire.find_first_of(" \t\r\n"), std::string::npos) << wire;
    }
}

TEST(ReplyName, DecodeUndoesEncode) {
    const std::pair<std::string, std::string> cases[] = {
        {"my file", "my\\_file"},
        {"a\\b", "a\\\\b"},
        {"\\_", "\\\\_"},
        {" x\\ ", "\\_x\\\\\\_"},
        {"caf\xc3\xa9%20", "caf\xc3\xa9%20"},
        {"", ""},
    };
    for (const auto& [name, reply] : cases) {
        EXPECT_EQ(encodeReplyName(name), reply) << name;
        EXPECT_EQ(decodeReplyName(reply), name) << reply;
    }
    // A lone backslash at the end escapes nothing and is dropped.
    EXPECT_EQ(decodeReplyName("end\\"), "end");
}

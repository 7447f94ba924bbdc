/*
 * Checks hashing and verification directly, without an accounts file, and then the configuration
 * setting that holds the salt. Two stored forms are covered: new hashes that begin with a dollar
 * sign and carry their own salt, and traditional ones stored without it, which need the salt from
 * the setting.
 */
#include "protocol/passwords.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "accounts_fixture.h"

namespace {

// The traditional form: crypt() with a two-character salt, less the salt.
std::string traditionalHash(const char* clear, const char* salt) {
    // crypt_r needs the structure zeroed before its first use. The result may point into it, so it
    // is copied into a string before the function returns.
    struct crypt_data data = {};
    const char* full = crypt_r(clear, salt, &data);
    EXPECT_EQ(std::string(full).substr(0, 2), salt);
    return std::string(full + 2);
}

TEST(PasswordsTest, NewHashVerifiesOnlyItsPassword) {
    String hash = hashPassword("secret");
    EXPECT_EQ(hash.charAt(0), '$') << "not the strong default method: " << hash.cString();
    // A colon would end the hash field in the accounts file.
    EXPECT_EQ(hash.indexOf(":"), -1);
    EXPECT_TRUE(verifyPassword("secret", hash.cString(), "Ly"));
    for (const char* other : {"Secret", "secret ", "secre", "", "secretsecret"})
        EXPECT_FALSE(verifyPassword(other, hash.cString(), "Ly")) << other;
}

TEST(PasswordsTest, EachHashHasItsOwnSalt) {
    String first = hashPassword("secret");
    String second = hashPassword("secret");
    EXPECT_STRNE(first.cString(), second.cString());
    EXPECT_TRUE(verifyPassword("secret", second.cString(), "Ly"));
}

TEST(PasswordsTest, TraditionalHashVerifiesWithTheSettingsSalt) {
    std::string stored = traditionalHash("secret", "Ly");
    // A traditional hash has 13 characters; without the two of the salt 11 remain.
    ASSERT_EQ(stored.size(), 11u);
    EXPECT_TRUE(verifyPassword("secret", stored.c_str(), "Ly"));
    EXPECT_FALSE(verifyPassword("secreT", stored.c_str(), "Ly"));
    EXPECT_FALSE(verifyPassword("secret", stored.c_str(), "ab"));
    // The whole traditional hash, salt included, carries its own salt.
    std::string whole = "Ly" + stored;
    // The setting "ab" does not matter here, because the salt is taken from the stored text.
    EXPECT_TRUE(verifyPassword("secret", whole.c_str(), "ab"));
}

TEST(PasswordsTest, UnusableHashesNeverMatch) {
    // "abc$defghij" has the 11 characters of a traditional hash, but the dollar sign is not in its
    // alphabet. The others are too short or lack a complete hash.
    for (const char* stored : {"", "*", "*0", "!", "x", "$y$", "$1$", "abc$defghij"}) {
        EXPECT_FALSE(verifyPassword("", stored, "Ly")) << "<" << stored << ">";
        EXPECT_FALSE(verifyPassword("secret", stored, "Ly")) << "<" << stored << ">";
    }
    // A traditional hash with an unusable salt setting.
    std::string stored = traditionalHash("secret", "Ly");
    for (const char* salt : {"", "L", "Ly!", "::"})
        EXPECT_FALSE(verifyPassword("secret", stored.c_str(), salt)) << "<" << salt << ">";
}

using PasswordSaltTest = AccountsTest;

TEST_F(PasswordSaltTest, SettingTakesTwoSaltCharacters) {
    for (const char* salt : {"ab", "./", "Z9"}) {
        std::string config = dir.write("salt", std::string("passwordSalt=") + salt + "\n");
        Config c(config.c_str());
        EXPECT_FALSE(c.error) << salt;
        EXPECT_STREQ(c.passwordSalt.cString(), salt);
    }
    // A refused value reports its line and leaves the default "Ly" in place.
    for (const char* salt : {"a", "abc", "a:", "a-", ""}) {
        std::string config = dir.write("salt", std::string("passwordSalt=") + salt + "\n");
        Config c(config.c_str());
        ASSERT_TRUE(c.error) << salt;
        EXPECT_EQ(std::string(c.error->getMessage().cString()),
                  "error in " + config + ": line 1: \"passwordSalt=" + salt + "\": invalid value");
        EXPECT_STREQ(c.passwordSalt.cString(), "Ly");
    }
}

}  // namespace

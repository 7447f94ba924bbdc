// Password hashes of the accounts file. New hashes use libcrypt's preferred
// method with a random salt of their own; hashes of the traditional form
// (crypt() with a two-character salt, stored without those two characters)
// still verify.
#pragma once

#include "foundation/string.h"

// Both functions are thread-safe: each call has its own libcrypt work area,
// which is wiped before it is freed. Neither logs or keeps the clear password.

// A new hash of clearPassword with a fresh random salt; the hash holds its
// method and salt, and no ":". Throws "Cannot hash the password." when libcrypt
// has no random bytes or no method.
String hashPassword(const char* clearPassword);

// True when clearPassword gives storedHash. A storedHash of 11 characters
// without "$" is of the traditional form and is checked with traditionalSalt
// (two characters) in front; any other storedHash is a whole crypt() hash and
// is its own setting. The texts are compared in constant time. An empty or
// unusable storedHash never matches.
bool verifyPassword(const char* clearPassword, const char* storedHash, const char* traditionalSalt);

#include "protocol/passwords.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/exception.h"

namespace {

constexpr size_t kTraditionalLength = 11;  // a traditional hash less its 2 salt characters

// A zeroed libcrypt work area that is wiped again when it goes.
struct CryptArea {
    CryptArea() : data(std::make_unique<crypt_data>()) {}
    ~CryptArea() { explicit_bzero(data.get(), sizeof(crypt_data)); }
    CryptArea(const CryptArea&) = delete;
    CryptArea& operator=(const CryptArea&) = delete;

    // crypt() of clear with setting; null when libcrypt refuses the setting.
    const char* hash(const char* clear, const char* setting) {
        return crypt_rn(clear, setting, data.get(), sizeof(crypt_data));
    }

    std::unique_ptr<crypt_data> data;
};

// Equal texts, in a time that depends only on the length of `expected`.
bool equalInConstantTime(const char* computed, const char* expected) {
    size_t n = std::strlen(expected);
    size_t m = ::strnlen(computed, n + 1);
    unsigned char difference = m == n ? 0 : 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = i < m ? static_cast<unsigned char>(computed[i]) : 0;
        difference |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

bool isTraditional(const char* storedHash) {
    return std::strlen(storedHash) == kTraditionalLength && std::strchr(storedHash, '$') == nullptr;
}

}  // namespace

String hashPassword(const char* clearPassword) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Null prefix and random bytes: the preferred method, salt from the system.
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr)
        throw Exception("Cannot hash the password.");
    CryptArea area;
    const char* hash = area.hash(clearPassword, setting);
    if (hash == nullptr || hash[0] == '*' || std::strchr(hash, ':') != nullptr)
        throw Exception("Cannot hash the password.");
    return String(hash);
}

bool verifyPassword(const char* clearPassword, const char* storedHash, const char* traditionalSalt) {
    if (storedHash[0] == 0) return false;
    CryptArea area;
    if (isTraditional(storedHash)) {
        if (std::strlen(traditionalSalt) != 2) return false;
        const char* hash = area.hash(clearPassword, traditionalSalt);
        return hash != nullptr && std::strlen(hash) == kTraditionalLength + 2 &&
               equalInConstantTime(hash + 2, storedHash);
    }
    const char* hash = area.hash(clearPassword, storedHash);
    return hash != nullptr && equalInConstantTime(hash, storedHash);
}

#include "protocol/accounts.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/descriptor.h"
#include "foundation/exception.h"
#include "protocol/account_names.h"
#include "protocol/mail.h"
#include "protocol/passwords.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The file read in pieces of at most kLineSize - 1 characters; a line longer
// than that arrives as several pieces, of which only the first starts it.
class PieceReader {
public:
    explicit PieceReader(FILE* file) : file_(file) {}

    bool next() {
        startsLine_ = endsLine_;
        if (std::fgets(piece_, sizeof piece_, file_) == nullptr) return false;
        size_t n = std::strlen(piece_);
        endsLine_ = n > 0 && piece_[n - 1] == '\n';
        return true;
    }
    const char* text() const { return piece_; }  // with its newline, if it has one
    bool startsLine() const { return startsLine_; }

private:
    FILE* file_;
    char piece_[Accounts::kLineSize];
    bool startsLine_ = true;
    bool endsLine_ = true;
};

struct AccountLine {
    std::string_view name;
    std::string_view hash;
    std::string_view address;
};

// The fields of a line that is an account: not a comment, and name, hash and
// address (the rest of the line) present and not empty.
std::optional<AccountLine> parseAccount(const char* piece) {
    if (piece[0] == '#') return std::nullopt;
    std::string_view line(piece);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    size_t first = line.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    AccountLine account{line.substr(0, first), line.substr(first + 1, second - first - 1),
                        line.substr(second + 1)};
    if (account.name.empty() || account.hash.empty() || account.address.empty()) return std::nullopt;
    return account;
}

// The first field of a line (up to its first ":") is name, and the line is no comment.
bool hasFirstField(const char* piece, const std::string& name) {
    return piece[0] != '#' && std::strncmp(piece, name.c_str(), name.size()) == 0 &&
           piece[name.size()] == ':';
}

void copyCut(std::string_view text, char* out, int size) {
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends line to the file, after a newline when its last line has none.
bool appendLine(const char* path, const std::string& line) {
    Descriptor fd(::open(path, O_RDWR | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) return false;
    char last = '\n';
    if (status.st_size > 0 && ::pread(fd.get(), &last, 1, status.st_size - 1) != 1) return false;
    std::string text = last == '\n' ? line : "\n" + line;
    return writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
}

// Deletes the temporary file of a rewrite unless the rewrite was completed.
class TemporaryFile {
public:
    explicit TemporaryFile(const char* path) : path_(path) {}
    ~TemporaryFile() {
        if (path_ != nullptr) ::unlink(path_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    void keep() { path_ = nullptr; }

private:
    const char* path_;
};

// A text that holds a clear password: overwritten before its memory is freed.
struct SecretText {
    ~SecretText() { explicit_bzero(text.data(), text.size()); }
    std::string text;
};

// 8 letters A to Z, each drawn uniformly from the kernel's random source.
void randomPassword(SecretText& password) {
    constexpr size_t kLength = 8;
    constexpr unsigned kLimit = 26 * 9;  // the largest multiple of 26 below 256
    password.text.reserve(kLength);
    while (password.text.size() < kLength) {
        unsigned char bytes[16];
        ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Exception("Cannot generate a password.");
        for (ssize_t i = 0; i < n && password.text.size() < kLength; i++)
            if (bytes[i] < kLimit) password.text.push_back(static_cast<char>('A' + bytes[i] % 26));
        explicit_bzero(bytes, sizeof bytes);
    }
}

// A hash of the method new accounts get, of a password nobody knows.
const String& dummyHash() {
    static const String hash = [] {
        SecretText password;
        randomPassword(password);
        return hashPassword(password.text.c_str());
    }();
    return hash;
}

String withSuffix(const String& text, const char* suffix) {
    String result(text);
    result.append(suffix);
    return result;
}

}  // namespace

std::string accountField(const char* text) {
    std::string field(text);
    for (char& c : field)
        if (c == ':' || c == '\n') c = '_';
    return field;
}

Accounts::Accounts(const String& accountsFile)
    : accountsFile_(accountsFile), newFile_(withSuffix(accountsFile, ".new")) {}

void Accounts::getByID(const char* id, char* passwordOut, char* eMailOut, int size) {
    if (size < 20) throw Exception("Accounts::getByID: size = %d.", size);
    passwordOut[0] = 0;
    eMailOut[0] = 0;
    File file(std::fopen(accountsFile_.cString(), "re"));
    if (!file) throw Exception("Cannot open %s.", accountsFile_.cString());
    std::string name = accountField(id);
    PieceReader reader(file.get());
    while (reader.next()) {
        if (!reader.startsLine()) continue;
        std::optional<AccountLine> account = parseAccount(reader.text());
        if (!account || account->name != name) continue;
        copyCut(account->hash, passwordOut, size);
        copyCut(account->address, eMailOut, size);
        return;
    }
    // A read error must not pass for "no such account".
    if (std::ferror(file.get())) throw Exception("Cannot open %s.", accountsFile_.cString());
}

void Accounts::add(const char* id, const char* hash, const char* eMail) {
    std::string line = accountField(id) + ":" + accountField(hash) + ":" + accountField(eMail) + "\n";
    MutexLock held(mutex_);
    char storedHash[kLineSize];
    char storedAddress[kLineSize];
    getByID(id, storedHash, storedAddress, kLineSize);
    if (storedHash[0] != 0) throw Exception("ID already in use.");
    if (!appendLine(accountsFile_.cString(), line)) throw Exception("Cannot write to the accounts file.");
}

void Accounts::login(const char* id, const char* clearPassword) {
    char storedHash[kLineSize];
    char storedAddress[kLineSize];
    {
        MutexLock held(mutex_);
        getByID(id, storedHash, storedAddress, kLineSize);
    }
    // Hashing takes a while and needs no file: it runs without the lock.
    std::shared_ptr<const Config> config = Config::current();
    if (storedHash[0] == 0) {
        // The same work as for a wrong password, so that the time of the
        // answer does not tell which names are accounts.
        verifyPassword(clearPassword, dummyHash().cString(), config->passwordSalt.cString());
        throw Exception("Unknown user.").setKind(Exception::Kind::loginRefused);
    }
    if (!verifyPassword(clearPassword, storedHash, config->passwordSalt.cString()))
        throw Exception("Invalid password.").setKind(Exception::Kind::loginRefused);
}

void Accounts::changePassword(const char* id, const char* clearPassword) {
    String hash = hashPassword(clearPassword);  // before the lock: hashing is slow
    std::string name = accountField(id);
    MutexLock held(mutex_);
    char storedHash[kLineSize];
    char storedAddress[kLineSize];
    getByID(name.c_str(), storedHash, storedAddress, kLineSize);
    if (storedHash[0] == 0) return;
    std::string line = name + ":" + accountField(hash.cString()) + ":" + storedAddress;
    replaceLine(name.c_str(), line.c_str());
}

void Accounts::remove(const char* id) {
    MutexLock held(mutex_);
    replaceLine(id, "");
}

void Accounts::replaceLine(const char* id, const char* newLine) {
    File in(std::fopen(accountsFile_.cString(), "re"));
    struct stat status;
    if (!in || ::fstat(::fileno(in.get()), &status) != 0)
        throw Exception("Cannot open %s.", accountsFile_.cString());

    // A file left by an earlier failure goes first; O_EXCL then makes sure
    // that the new file is ours and no link placed there is followed.
    ::unlink(newFile_.cString());
    int fd = ::open(newFile_.cString(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Exception("Cannot create %s.", newFile_.cString());
    TemporaryFile temporary(newFile_.cString());
    File out(::fdopen(fd, "w"));
    if (!out) {
        ::close(fd);
        throw Exception("Cannot create %s.", newFile_.cString());
    }

    std::string name = accountField(id);
    std::string replacement = newLine[0] == 0 ? std::string() : std::string(newLine) + "\n";
    PieceReader reader(in.get());
    bool replacing = false;  // the pieces of a replaced line are dropped
    while (reader.next()) {
        if (reader.startsLine()) {
            replacing = hasFirstField(reader.text(), name);
            if (replacing) std::fputs(replacement.c_str(), out.get());
        }
        if (!replacing) std::fputs(reader.text(), out.get());
    }
    if (std::ferror(in.get())) throw Exception("Cannot open %s.", accountsFile_.cString());

    bool written = !std::ferror(out.get()) && std::fflush(out.get()) == 0 &&
                   ::fchmod(fd, status.st_mode & 07777) == 0 && ::fsync(fd) == 0;
    if (std::fclose(out.release()) != 0 || !written) throw Exception("Cannot create %s.", newFile_.cString());
    if (::rename(newFile_.cString(), accountsFile_.cString()) != 0)
        throw Exception("Cannot write to the accounts file.");
    temporary.keep();
}

void newAccount(Accounts& accounts, const char* name, const char* address) {
    if (isReservedName(name)) throw Exception("reserved user name");
    if (isInvalidName(name)) throw Exception("invalid user name");
    if (!isSafeRecipient(address)) throw Exception("invalid e-mail address");

    SecretText password;
    randomPassword(password);
    accounts.add(name, hashPassword(password.text.c_str()).cString(), address);

    // The lock is released: the mail program may take its time.
    SecretText body;  // built in place, so that no temporary copy holds the password
    body.text.reserve(std::strlen(name) + 32);
    body.text.append("User: ").append(name).append(" Password: ").append(password.text).append("\n");
    if (sendMail(address, "Lyrapress Account", body.text.c_str())) return;
    try {
        accounts.remove(name);
    } catch (const Exception& e) {
        Log::info("newAccount: cannot remove %s again: %s", name, e.getMessage().cString());
    }
    String message(emptyString.append("Sending an eMail to ")->append(address)->append(" failed."));
    throw Exception(message);
}

namespace {
std::atomic<Accounts*> accountsObject{nullptr};
std::once_flag accountsOnce;
}  // namespace

Accounts* theAccounts() { return accountsObject.load(); }

void createAccounts(const String& accountsFile) {
    // Never destroyed: connection threads may use it until the process ends.
    std::call_once(accountsOnce, [&] { accountsObject = new Accounts(accountsFile); });
}

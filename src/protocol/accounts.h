// The accounts file and the operations on it: one account per line,
// name:hash:address.
#pragma once

#include <string>

#include "foundation/mutex.h"
#include "foundation/string.h"

// How it may be used from several threads: one Accounts object serves every
// connection. Its mutex serialises every access to the file; add, login,
// changePassword and remove take it for their file work themselves, and
// getByID and replaceLine run only while the caller holds mutex(). There is no
// other state: every operation reads the file anew.
//
// Every ":" (and newline) in a name, hash or address is replaced by "_"
// before it is written or looked up. A line is an account when its name, hash
// and address are all present and not empty and it does not start with "#";
// other lines are ignored by lookups and copied unchanged by rewrites. Lines
// are read in pieces of at most 1023 characters; only the first piece of a
// line is looked at. All errors are thrown as Exception.
class Accounts {
public:
    static constexpr int kLineSize = 1024;  // a piece of a line, NUL included

    // accountsFile: the path of the file (the setting of the same name). The
    // file is not opened here.
    explicit Accounts(const String& accountsFile);
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // The lock that getByID and replaceLine need (MutexLock held(accounts.mutex()));
    // the other operations take it themselves.
    Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Copies the hash and the address of the first account named id into the
    // two buffers of size bytes, each cut to size - 1 characters; both are
    // empty when there is none. Throws "Accounts::getByID: size = %d." when
    // size is below 20, "Cannot open %s." (the file's path). Caller holds mutex().
    void getByID(const char* id, char* passwordOut, char* eMailOut, int size) REQUIRES(mutex_);

    // Appends the account id:hash:eMail. Throws "ID already in use." when id
    // is an account, "Cannot open %s." when the file cannot be read, "Cannot
    // write to the accounts file." when the line cannot be appended.
    void add(const char* id, const char* hash, const char* eMail);

    // Checks clearPassword against the account's hash (verifyPassword, with
    // the setting passwordSalt for traditional hashes). Throws "Unknown user.",
    // "Invalid password.", "Cannot open %s.". The lock is held for the lookup
    // only, not for the hashing. An unknown id is checked against a hash of a
    // random password, so that both failures take the same time.
    void login(const char* id, const char* clearPassword);

    // Gives the account a new hash of clearPassword (hashPassword) and keeps
    // its address. Nothing changes when id is no account. Throws the errors of
    // hashPassword, getByID and replaceLine.
    void changePassword(const char* id, const char* clearPassword);

    // Drops every line of the account id. Throws the errors of replaceLine.
    void remove(const char* id);

    // Rewrites the file through accountsFile + ".new", renamed over it at the
    // end: every line whose first field (the text before its first ":") is id
    // and that does not start with "#" is replaced by newLine plus a newline,
    // or dropped when newLine is empty; every other line is copied unchanged.
    // The new file keeps the old one's permission bits. On an error the
    // temporary file is deleted and the accounts file is unchanged. Throws
    // "Cannot open %s." (the accounts file), "Cannot create %s." (the temporary
    // file, also when writing it fails), "Cannot write to the accounts file."
    // (the rename). Caller holds mutex().
    void replaceLine(const char* id, const char* newLine) REQUIRES(mutex_);

    const String& path() const { return accountsFile_; }

private:
    // Constant after construction.
    const String accountsFile_;
    const String newFile_;  // accountsFile_ + ".new"

    Mutex mutex_;  // guards the accounts file (and its ".new")
};

// The account side of the command newAccount: checks the name ("reserved user
// name", "invalid user name", isReservedName, isInvalidName) and the address
// ("invalid e-mail address", isSafeRecipient), generates a password of 8
// random letters A to Z, adds the account with its hash (Accounts::add and its
// errors, "ID already in use." among them) and mails name and password to the
// address with the subject "Lyrapress Account". When the mail fails the
// account is removed again and "Sending an eMail to ADDRESS failed." is
// thrown. The mail is sent without the lock.
void newAccount(Accounts& accounts, const char* name, const char* address);

// The one Accounts object of the server, created by initializeProtocol (daemon) while
// the configuration is sound; null before. Safe to call from any thread.
Accounts* theAccounts();
// Creates it once (later calls keep the first object).
void createAccounts(const String& accountsFile);

// The replacement of ":" (and newline) by "_" that every field goes through.
std::string accountField(const char* text);

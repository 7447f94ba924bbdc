// The account commands: newAccount, login, changePassword.
#include <thread>

#include "config/config.h"
#include "foundation/exception.h"
#include "protocol/accounts.h"
#include "protocol/commands.h"
#include "protocol/login_throttle.h"
#include "protocol/server.h"

namespace {

Accounts& accounts() {
    Accounts* a = theAccounts();
    // Connections are refused while the configuration is broken, and the
    // accounts exist whenever it is sound; this guards the gap all the same.
    if (a == nullptr) throw Exception("Cannot open %s.", Config::current()->accountsFile.cString());
    return *a;
}

// Accounts::login; a wrong name or password is answered only after the
// delay the peer's recent failures have earned.
void checkLogin(Accounts& accounts, const ClientIdentity& identity, const char* name,
                const char* password) {
    const std::string peer = orUnknown(identity.peerAddress);
    try {
        accounts.login(name, password);
    } catch (const Exception& e) {
        if (e.is(Exception::Kind::loginRefused))
            std::this_thread::sleep_for(LoginThrottle::instance().failed(peer));
        throw;
    }
    LoginThrottle::instance().succeeded(peer);
}

// With plainLogin off, the commands that carry a password or make an
// account run only over the TLS port.
void requirePrivateChannel(const CommandContext& cx) {
    if (cx.identity.encrypted) return;
    std::shared_ptr<const Config> config = Config::current();
    if (config->plainLogin) return;
    if (config->tlsPortNo == 0) throw Exception("Passwords are taken only over TLS, which is off.");
    throw Exception("Passwords are taken only over TLS: use port %d.",
                    static_cast<int>(config->tlsPortNo));
}

}  // namespace

void newAccountCommand(CommandContext& cx, const CommandArguments& args) {
    requirePrivateChannel(cx);
    newAccount(accounts(), args.a1, args.a2);
    cx.connection.ok("added");
}

void loginCommand(CommandContext& cx, const CommandArguments& args) {
    requirePrivateChannel(cx);
    // Clients of protocol 2 and older had no accounts: they stay anonymous.
    if (cx.options.recording.protocol > 2) {
        Accounts& a = accounts();
        checkLogin(a, cx.identity, args.a1, args.a2);
        char hash[Accounts::kLineSize];
        char address[Accounts::kLineSize];
        {
            MutexLock lock(a.mutex());
            a.getByID(args.a1, hash, address, sizeof hash);
        }
        // The name as the account file holds it: the lookup matched the typed
        // name after its ":" became "_", and a ":" must never reach the
        // session owner, where it marks the anonymous clients.
        cx.login.user = String(std::string_view(accountField(args.a1)));
        cx.login.password = String(hash);
        cx.login.address = String(address);
    }
    cx.connection.ok("LOGIN completed");
}

void changePasswordCommand(CommandContext& cx, const CommandArguments& args) {
    requirePrivateChannel(cx);
    if (cx.login.isAnonymous()) throw Exception("Not logged in.");
    accounts().changePassword(cx.login.user->cString(), args.a1);
    cx.connection.ok();
}

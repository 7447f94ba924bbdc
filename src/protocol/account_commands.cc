// The account commands: newAccount, login, changePassword.
#include "config/config.h"
#include "foundation/exception.h"
#include "protocol/accounts.h"
#include "protocol/commands.h"
#include "protocol/server.h"

namespace {

Accounts& accounts() {
    Accounts* a = theAccounts();
    // Connections are refused while the configuration is broken, and the
    // accounts exist whenever it is sound; this guards the gap all the same.
    if (a == nullptr) throw Exception("Cannot open %s.", Config::current()->accountsFile.cString());
    return *a;
}

}  // namespace

void newAccountCommand(Server& server, const CommandArguments& args) {
    newAccount(accounts(), args.a1, args.a2);
    server.ok("added");
}

void loginCommand(Server& server, const CommandArguments& args) {
    // Clients of protocol 2 and older had no accounts: they stay anonymous.
    if (server.options.protocol > 2) {
        Accounts& a = accounts();
        a.login(args.a1, args.a2);
        char hash[Accounts::kLineSize];
        char address[Accounts::kLineSize];
        {
            auto lock = a.lock();
            a.getByID(args.a1, hash, address, sizeof hash);
        }
        // The name as the account file holds it: the lookup matched the typed
        // name after its ":" became "_", and a ":" must never reach the
        // session owner, where it marks the anonymous clients.
        server.user = String(std::string_view(accountField(args.a1)));
        server.password = String(hash);
    }
    server.ok("LOGIN completed");
}

void changePasswordCommand(Server& server, const CommandArguments& args) {
    if (server.isAnonymous()) throw Exception("Not logged in.");
    accounts().changePassword(server.user->cString(), args.a1);
    server.ok();
}

// What the client tells about its system and its user.
#include <string>

#include "protocol/commands.h"
#include "protocol/server.h"

void systemCommand(CommandContext& cx, const CommandArguments& args) {
    if (args.k >= 1) cx.identity.clientSystem = String(args.a1);
    if (args.k >= 2) cx.identity.clientSystemVersion = String(args.a2);
    cx.connection.ok();
}

// A client without a login is named after its system and user:
// "system-name", or "system-id-name" when it gave a user id.
void userCommand(CommandContext& cx, const CommandArguments& args) {
    ClientIdentity& identity = cx.identity;
    if (args.k >= 1 && std::string_view(args.a1) != "noID") identity.clientUserId = String(args.a1);
    if (args.k >= 2) identity.clientUserName = String(args.a2);
    if (!cx.login.user) {
        std::string name = orUnknown(identity.clientSystem);
        if (identity.clientUserId) name = name + "-" + identity.clientUserId->cString();
        name = name + "-" + orUnknown(identity.clientUserName);
        cx.login.user = String(std::string_view(name));
    }
    cx.connection.ok();
}

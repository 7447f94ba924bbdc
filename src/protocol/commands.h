// The handlers of the command table, grouped by the file that defines them.
#pragma once

#include "protocol/command_table.h"

// basic_commands.cc
void noopCommand(Server& server, const CommandArguments& args);  // client, noop, vm
void quitCommand(Server& server, const CommandArguments& args);

// client_commands.cc: what the client tells about itself
void systemCommand(Server& server, const CommandArguments& args);
void userCommand(Server& server, const CommandArguments& args);

// option_commands.cc
void setProtocolCommand(Server& server, const CommandArguments& args);

// list_command.cc
void listCommand(Server& server, const CommandArguments& args);

// project_commands.cc
void saveProjectCommand(Server& server, const CommandArguments& args);
void loadProjectCommand(Server& server, const CommandArguments& args);

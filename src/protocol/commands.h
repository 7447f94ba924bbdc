// The handlers of the command table, grouped by the file that defines them.
#pragma once

#include "protocol/command_table.h"
#include "recording/options.h"

// basic_commands.cc
void noopCommand(Server& server, const CommandArguments& args);  // client, noop, vm
void quitCommand(Server& server, const CommandArguments& args);

// client_commands.cc: what the client tells about itself
void systemCommand(Server& server, const CommandArguments& args);
void userCommand(Server& server, const CommandArguments& args);

// option_commands.cc: the recording options
void resetOptionsCommand(Server& server, const CommandArguments& args);
void setBootImageCommand(Server& server, const CommandArguments& args);
void setCopiesCommand(Server& server, const CommandArguments& args);
void setMediumCommand(Server& server, const CommandArguments& args);
void setProtocolCommand(Server& server, const CommandArguments& args);
void setShowCdrecordCommand(Server& server, const CommandArguments& args);
void setShowMkisofsCommand(Server& server, const CommandArguments& args);
void setSpeedCommand(Server& server, const CommandArguments& args);
void setVerifyCommand(Server& server, const CommandArguments& args);
void setVolumeIDCommand(Server& server, const CommandArguments& args);
// The flag commands (setBlankTOC, setDAO, ...): the flag of Options goes on.
template <int32_t Options::*Flag>
void setOptionFlag(Server& server, const CommandArguments& args);

// account_commands.cc
void newAccountCommand(Server& server, const CommandArguments& args);
void loginCommand(Server& server, const CommandArguments& args);
void changePasswordCommand(Server& server, const CommandArguments& args);

// session_commands.cc: sessions and the data brought into them
void newSessionCommand(Server& server, const CommandArguments& args);
void openSessionCommand(Server& server, const CommandArguments& args);
void closeSessionCommand(Server& server, const CommandArguments& args);
void getSessionInfoCommand(Server& server, const CommandArguments& args);
void listSessionsCommand(Server& server, const CommandArguments& args);
void listProjectsCommand(Server& server, const CommandArguments& args);
void putFileCommand(Server& server, const CommandArguments& args);
void putTrackCommand(Server& server, const CommandArguments& args);
void mkdirCommand(Server& server, const CommandArguments& args);
void linkFileCommand(Server& server, const CommandArguments& args);
void linkTrackCommand(Server& server, const CommandArguments& args);

// list_command.cc
void listCommand(Server& server, const CommandArguments& args);

// burn_commands.cc: the jobs on the drives
void blankCommand(Server& server, const CommandArguments& args);
void burnSessionCommand(Server& server, const CommandArguments& args);
void burnCopyCommand(Server& server, const CommandArguments& args);

// project_commands.cc
void saveProjectCommand(Server& server, const CommandArguments& args);
void loadProjectCommand(Server& server, const CommandArguments& args);

// The handlers of the command table, grouped by the file that defines them.
#pragma once

#include "protocol/command_table.h"
#include "recording/options.h"

// basic_commands.cc
void noopCommand(CommandContext& cx, const CommandArguments& args);  // client, noop, vm
void quitCommand(CommandContext& cx, const CommandArguments& args);

// client_commands.cc: what the client tells about itself
void systemCommand(CommandContext& cx, const CommandArguments& args);
// The id "noID" leaves the user id unset or unchanged. A name is made only while none is set, so
// system should come first: after "system Linux", "user noID ann" gives "Linux-ann", without it
// "unknown-ann".
void userCommand(CommandContext& cx, const CommandArguments& args);

// option_commands.cc: the recording options
void resetOptionsCommand(CommandContext& cx, const CommandArguments& args);
void setBootImageCommand(CommandContext& cx, const CommandArguments& args);
void setCopiesCommand(CommandContext& cx, const CommandArguments& args);
void setMailOnCommand(CommandContext& cx, const CommandArguments& args);
void setMediumCommand(CommandContext& cx, const CommandArguments& args);
// The dispatcher has already decoded this line's arguments under the protocol in force before the
// call.
void setProtocolCommand(CommandContext& cx, const CommandArguments& args);
void setShowCdrecordCommand(CommandContext& cx, const CommandArguments& args);
void setShowMkisofsCommand(CommandContext& cx, const CommandArguments& args);
void setSpeedCommand(CommandContext& cx, const CommandArguments& args);
void setVerifyCommand(CommandContext& cx, const CommandArguments& args);
void setVolumeIDCommand(CommandContext& cx, const CommandArguments& args);
void setWriterCommand(CommandContext& cx, const CommandArguments& args);
// The flag commands (setBlankTOC, setDAO, ...): the flag of Options goes on.
template <int32_t Options::*Flag>
void setOptionFlag(CommandContext& cx, const CommandArguments& args);

// account_commands.cc
void newAccountCommand(CommandContext& cx, const CommandArguments& args);
// args.a2 holds the clear password, while the connection's line is already masked.
void loginCommand(CommandContext& cx, const CommandArguments& args);
// Takes one argument; "changePassword OLD NEW" is refused by its count, with both words masked in
// the log.
void changePasswordCommand(CommandContext& cx, const CommandArguments& args);

// session_commands.cc: sessions and the data brought into them
void newSessionCommand(CommandContext& cx, const CommandArguments& args);
void openSessionCommand(CommandContext& cx, const CommandArguments& args);
void closeSessionCommand(CommandContext& cx, const CommandArguments& args);
// Any count but one is answered "in command getSessionInfo" as the ERR line, without an exception.
void getSessionInfoCommand(CommandContext& cx, const CommandArguments& args);
void listSessionsCommand(CommandContext& cx, const CommandArguments& args);
void listProjectsCommand(CommandContext& cx, const CommandArguments& args);
// The data announced by a2 is still unread when the handler starts; the dispatcher skips it only
// when the anonymous gate refuses the command.
void putFileCommand(CommandContext& cx, const CommandArguments& args);
void putTrackCommand(CommandContext& cx, const CommandArguments& args);
// While a project is recorded the line goes into its file instead, before the argument count is
// checked.
void mkdirCommand(CommandContext& cx, const CommandArguments& args);
void linkFileCommand(CommandContext& cx, const CommandArguments& args);
void linkTrackCommand(CommandContext& cx, const CommandArguments& args);

// list_command.cc
void listCommand(CommandContext& cx, const CommandArguments& args);

// burn_commands.cc: the jobs on the drives
void blankCommand(CommandContext& cx, const CommandArguments& args);
// The table accepts zero to four arguments here, so args.k tells which were given; the others are
// empty strings.
void burnSessionCommand(CommandContext& cx, const CommandArguments& args);
void burnCopyCommand(CommandContext& cx, const CommandArguments& args);

// project_commands.cc
void saveProjectCommand(CommandContext& cx, const CommandArguments& args);
// A recording still running is closed by the dispatcher before this handler or saveProject's
// starts, since neither row has kKeepsProject.
void loadProjectCommand(CommandContext& cx, const CommandArguments& args);

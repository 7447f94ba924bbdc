// Mail through the system's mail program: the account mail of newAccount and
// the error mail of the writers.
#pragma once

// True when address can be handed to the mail program as its one recipient
// without changing what the program does. Refused are: the empty address; a
// leading "-" (an option), "|" (a pipe to a command) or "+" (a mail folder);
// any "/" (a file name), "," (a second recipient), blank or control
// character; and an address of more than 1023 characters (an argument of the
// program is cut there).
bool isSafeRecipient(const char* address);

// Runs the mail program "mail" (found along PATH) as
//   mail -s SUBJECT ADDRESS
// with body on its standard input, and returns true when it ends with status
// 0. Never throws: a program that cannot be started, an unsafe recipient
// (isSafeRecipient) and every other failure return false and are logged. The
// body is never logged. Thread-safe; blocks until the program has ended, at
// most 60 s (scaled): a program still running then is ended, and false.
bool sendMail(const char* address, const char* subject, const char* body);

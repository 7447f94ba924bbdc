// The rule for names that a client gives for a file inside a root directory
// (a session, the export directory, its own project folder).
#pragma once

// True when the name could lead out of the directory it is taken relative
// to: one of its "/"-separated components is "..", or it holds the text
// "../". A leading "/" does not leave the root: the name is always appended
// to the root's path after a "/".
bool escapesRoot(const char* name);

// The name check of the commands: throws "filename contains ../" when the
// name escapes its root.
void checkName(const char* name);

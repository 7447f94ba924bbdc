// Walking and removing directory trees without ever passing through a
// symbolic link: what a client stores, creates or removes in a session stays
// inside the session, whatever links the session holds.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <span>
#include <string>

#include "foundation/descriptor.h"

// Opens the directory at path for the *at() calls; empty when path is not a
// directory or its last component is a symbolic link.
Descriptor openDirectory(const char* path);

// Walks from the directory dir through the components, each a single name,
// and returns the last one opened (a new descriptor on dir itself for no
// components). With create, a missing component is made with permission bits
// 0700. Empty when a component is a symbolic link, is no directory, or cannot
// be created or opened.
Descriptor walkDirectories(int dir, std::span<const std::string> components, bool create);

// Calls visit with the status of every regular file below the directory dir,
// depth first; symbolic links are neither followed nor visited, and a
// directory that cannot be read is passed over.
void forEachFileAt(int dir, const std::function<void(const struct stat&)>& visit);

// Called before each path that a removal examines.
using BeforeEachPath = std::function<void()>;

// Removes the entry name of the directory dir: a file or symbolic link is
// unlinked (a link is never followed), a directory has its entries removed
// the same way, depth first, and is then removed itself. A directory that
// cannot be read is left in place; an entry that does not exist is no error.
void removeTreeAt(int dir, const char* name, const BeforeEachPath& beforeEach = {});

// The same for a path.
void removeTree(const std::string& path, const BeforeEachPath& beforeEach = {});

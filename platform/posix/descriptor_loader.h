// Loading a shared object from an open descriptor, so that the file a caller
// checked (hashed, owner and mode) is the file the loader maps.
#pragma once

#include <sys/stat.h>

namespace tolvane::posix {

// Whether a file (or its folder) may be mapped as this process's code: owned
// by root or by the process's effective user, and writable by neither its
// group nor others. Anyone else who could write it could run code here.
enum class CodeFileTrust { trusted, wrongOwner, writableByOthers };
CodeFileTrust codeFileTrust(const struct stat& st);

// dlopen of "/proc/self/fd/N" for the file open as `fd`; returns the handle,
// or null with dlerror() set. The loader hands back an object already loaded
// under the same name without opening anything, and a closed descriptor's
// number returns with the next open: so N is a duplicate of `fd` whose name
// no loaded object bears. `fd` stays open and the caller's.
void* dlopenDescriptor(int fd, int flags);

}  // namespace tolvane::posix

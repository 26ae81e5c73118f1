// Loading a shared object from an open descriptor, so that the file a caller
// checked (hashed, owner and mode) is the file the loader maps.
#pragma once

namespace tolvane::posix {

// dlopen of "/proc/self/fd/N" for the file open as `fd`; returns the handle,
// or null with dlerror() set. The loader hands back an object already loaded
// under the same name without opening anything, and a closed descriptor's
// number returns with the next open: so N is a duplicate of `fd` whose name
// no loaded object bears. `fd` stays open and the caller's.
void* dlopenDescriptor(int fd, int flags);

}  // namespace tolvane::posix

#pragma once

#include <string>
#include <vector>

namespace tolvane::xpc {

// The method table of xpc_test_service, as its clients compile it.
inline std::vector<std::string> testServiceTable() {
  return {"echo", "hold", "release", "cancel:", "readFd", "makeFd", "hang", "admitted", "twice", "openFds", "unknownMethod"};
}

}  // namespace tolvane::xpc

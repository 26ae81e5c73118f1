// A file a runner made for one task (a worker input, an output copied into
// scratch), removed on every way out of the scope that holds it. An empty
// path removes nothing; a removal error is ignored, as the task's own error
// (or result) is the one that matters.
#pragma once

#include <filesystem>
#include <system_error>

namespace tolvane {

struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace tolvane

// A result file the compute service handed back as a read handle, copied into
// the task's scratch directory before it is delivered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace tolvane::ServiceOutputFile {

// Removes a file of the job on every way out; a removal error is ignored.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit();
};

// Copies `source` from offset 0 in 1 MiB pieces into `target` (created 0600,
// never over an existing file): exactly `expected` bytes. More or fewer
// bytes call `mismatch`, which must throw; read, write and seek errors pass
// on as std::system_error. The caller removes the copy on failure.
void copyExactly(int source, const std::filesystem::path& target, std::int64_t expected,
                 const std::function<void()>& mismatch);

}  // namespace tolvane::ServiceOutputFile

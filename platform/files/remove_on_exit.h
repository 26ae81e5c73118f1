// Private files and folders of one job removed however the job ends, unless
// handed on. Removal errors are ignored: the scratch folder's own clean-up
// catches what is left.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvane::files {

class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  explicit RemoveOnExit(std::filesystem::path path) { add(std::move(path)); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    for (const auto& path : paths_) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }

  void add(std::filesystem::path path) {
    if (!path.empty()) paths_.push_back(std::move(path));
  }
  // The first path, no longer removed here.
  std::filesystem::path keep() {
    if (paths_.empty()) return {};
    std::filesystem::path kept = std::move(paths_.front());
    paths_.erase(paths_.begin());
    return kept;
  }
  // The first path; empty once kept or when none was added.
  const std::filesystem::path& path() const {
    static const std::filesystem::path none;
    return paths_.empty() ? none : paths_.front();
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

}  // namespace tolvane::files

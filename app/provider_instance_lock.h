// One provider per user, desktop and headless alike: every start that brings
// the provider online (and `--headless --sign-in`, which replaces the stored
// session) holds this lock for its whole life, so two processes never come
// online as the same device. The lock is a flock on a file in the user's
// private runtime folder; the kernel drops it when the holder dies, so a
// killed provider never blocks the next start.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolvane {
namespace files {
class FileLock;
}

class ProviderInstanceLock {
 public:
  static constexpr const char* kFileName = "provider.lock";

  struct Outcome {
    std::unique_ptr<ProviderInstanceLock> lock;  // null: refused
    std::string refusal;                         // the owner's sentence when refused
  };

  // Takes the lock in `folder` (default: the private runtime folder) and
  // records this process's id in it; refused while another process holds it
  // (the sentence names that process) or when the folder is not private.
  static Outcome acquire(const std::optional<std::filesystem::path>& folder = std::nullopt);

  ~ProviderInstanceLock();
  ProviderInstanceLock(const ProviderInstanceLock&) = delete;
  ProviderInstanceLock& operator=(const ProviderInstanceLock&) = delete;

 private:
  explicit ProviderInstanceLock(std::unique_ptr<files::FileLock> lock);
  std::unique_ptr<files::FileLock> lock_;
};

}  // namespace tolvane

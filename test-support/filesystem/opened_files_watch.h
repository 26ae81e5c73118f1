// Records every file one process opens on the mount of a folder, with the
// bytes the file held when opened (fanotify; needs CAP_SYS_ADMIN, else the
// watch is inactive and records nothing). Used to show what a process never
// opened, such as a plaintext it must not hold.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testing {

class OpenedFilesWatch {
 public:
  OpenedFilesWatch(const std::filesystem::path& folder, pid_t process);
  ~OpenedFilesWatch();
  OpenedFilesWatch(const OpenedFilesWatch&) = delete;
  OpenedFilesWatch& operator=(const OpenedFilesWatch&) = delete;

  bool active() const { return fd_ >= 0; }
  void stop();

  struct Opened {
    std::string path;
    std::string bytes;  // the first 64 KiB
  };
  std::vector<Opened> opened();

 private:
  void read();

  pid_t process_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Opened> opened_;
};

}  // namespace tolvane::testing

/*
 * Collects fanotify events on a background thread and keeps the path and leading bytes of each
 * file the watched process opened. The constructor starts the thread only if both the group and
 * the mark were set up; otherwise fd_ stays -1 and stop() does nothing. The mutex guards the list,
 * so opened() can be called while the watch runs.
 */
#include "test-support/filesystem/opened_files_watch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace tolvane::testing {

OpenedFilesWatch::OpenedFilesWatch(const std::filesystem::path& folder, pid_t process) : process_(process) {
  fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd_ < 0) return;
  // The mark covers the whole mount, so files outside `folder` are recorded too. FAN_CLOSE_WRITE
  // adds an entry when a written file is closed, which catches content that was not there at the
  // open.
  if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_CLOSE_WRITE, AT_FDCWD, folder.c_str()) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  reader_ = std::thread([this] { read(); });
}

OpenedFilesWatch::~OpenedFilesWatch() { stop(); }

void OpenedFilesWatch::stop() {
  if (fd_ < 0) return;
  done_ = true;
  // Join before closing, since the thread still polls fd_; it notices done_ within about 20 ms.
  reader_.join();
  ::close(fd_);
  fd_ = -1;
}

std::vector<OpenedFilesWatch::Opened> OpenedFilesWatch::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

void OpenedFilesWatch::read() {
  alignas(fanotify_event_metadata) char buffer[8192];
  while (!done_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // An event without a descriptor, such as a queue overflow, names no file.
      if (event->fd < 0) continue;
      // Other processes' events are not recorded, but their descriptors are still closed below;
      // each event brings one, and they would otherwise run out.
      if (event->pid == process_) {
        char path[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        std::string bytes(1 << 16, '\0');
        // Reading at offset 0 takes at most 65536 bytes; a failed read leaves an empty string.
        const ssize_t got = ::pread(event->fd, bytes.data(), bytes.size(), 0);
        bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        std::lock_guard lock(mutex_);
        opened_.push_back({std::string(path, length > 0 ? static_cast<std::size_t>(length) : 0), std::move(bytes)});
      }
      ::close(event->fd);
    }
  }
}

}  // namespace tolvane::testing

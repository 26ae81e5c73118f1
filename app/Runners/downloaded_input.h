// A task input that a runner downloaded into the task's scratch folder: read
// whole under a cap, and removed on every way out; and the quarantine record
// of a download the trusted downloader refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tolvane {

class Quarantine;
class TrustedDownloadError;

class DownloadedInput {
 public:
  explicit DownloadedInput(std::filesystem::path path) : path_(std::move(path)) {}
  // Removes the file; a removal error is ignored.
  ~DownloadedInput();
  DownloadedInput(const DownloadedInput&) = delete;
  DownloadedInput& operator=(const DownloadedInput&) = delete;

  // The whole file. `tooLarge` must throw; it is called before reading when
  // the file holds more than `cap` bytes (and when it grew while read).
  std::string read(std::uintmax_t cap, const std::function<void()>& tooLarge) const;

 private:
  std::filesystem::path path_;
};

// Records a refused download of `url` for task `taskId` with `quarantine`
// (nothing when null): the error's code (network_error for a code the
// record lacks), the task, the URL's host and the error's description.
void recordRefusedDownload(Quarantine* quarantine, const TrustedDownloadError& error, const std::string& url,
                           const std::string& taskId);

}  // namespace tolvane

// Free-space bookkeeping for model downloads and staging: several writers may
// run at once, so each reserves the bytes it will write on every volume it
// fills, and a reservation counts only while the others still leave room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

namespace DiskSpace {

// Space kept free on every volume before any reservation counts.
inline constexpr std::int64_t kSafetyMarginBytes = 2'147'483'648LL;

// How volumes are measured; tests replace it to give chosen free sizes.
struct VolumeProbe {
  // A key shared by every path of one file system (its device number).
  // Throws std::filesystem::filesystem_error when the path cannot be read.
  std::function<std::string(const std::filesystem::path&)> volumeKey;
  // Free bytes for an unprivileged writer; 0 when unreadable.
  std::function<std::int64_t(const std::filesystem::path&)> freeBytes;
  static const VolumeProbe& system();
};

// A granted claim on free space; released by release() or when the last
// owner drops it. Releasing twice is harmless.
class Reservation {
 public:
  explicit Reservation(std::string id) : id_(std::move(id)) {}
  ~Reservation();
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  const std::string& id() const { return id_; }
  void release();

 private:
  std::string id_;
};

using Requirement = std::pair<std::filesystem::path, std::int64_t>;

// Grants all requirements together or none of them. Throws
// ModelResourceProfile::AdmissionError with the owner-facing text, or the file
// system's error when a volume cannot be read.
std::shared_ptr<Reservation> reserve(const std::vector<Requirement>& requirements,
                                     const VolumeProbe& probe = VolumeProbe::system());

// Free bytes of the volume holding `location` (its nearest existing ancestor).
std::int64_t freeBytes(const std::filesystem::path& location);
// Total bytes of the regular files at or below `location`, links not followed.
std::int64_t directorySize(const std::filesystem::path& location);
// The nearest existing ancestor of `location` (at worst "/").
std::filesystem::path nearestExistingAncestor(const std::filesystem::path& location);

// Bytes reserved on a volume key by live reservations (for tests and status).
std::int64_t reservedBytes(const std::string& volumeKey);
std::size_t liveReservationCount();

// "1.5 GB" style, decimal units as file sizes are shown to the owner.
std::string formatFileBytes(std::int64_t bytes);
// The same with binary units (1 KB = 1,024 bytes), as memory sizes are shown.
std::string formatMemoryBytes(std::int64_t bytes);

}  // namespace DiskSpace

}  // namespace tolvane

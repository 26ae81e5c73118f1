/*
 * Grants and tracks claims on free disk space in one process-wide table, so that concurrent
 * writers are not promised the same bytes. reserve() adds up the requested bytes per volume,
 * measures each volume through a probe, takes off the safety margin and the claims already in the
 * table, and records the new claim under a random id. The returned Reservation holds just that id
 * and removes the entry when it is released or destroyed. The table is read and changed under one
 * mutex; the size and text helpers do not touch it.
 */
#include "app/Models/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include "app/Models/model_resource_profile.h"
#include "platform/posix/uuid.h"

namespace tolvane::DiskSpace {

namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex lock;
  // Reservation id, then volume key, then the bytes claimed on that volume.
  std::map<std::string, std::map<std::string, std::int64_t>> reservations;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

[[noreturn]] void refuse(const std::string& message) { throw ModelResourceProfile::AdmissionError(message); }

std::string deviceKey(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw fs::filesystem_error("could not read the volume", path, std::error_code(errno, std::generic_category()));
  }
  return std::to_string(static_cast<unsigned long long>(st.st_dev));
}

std::int64_t statvfsFree(const fs::path& path) {
  struct statvfs sv {};
  if (::statvfs(nearestExistingAncestor(path).c_str(), &sv) != 0) return 0;
  // Multiplying in floating point keeps a huge volume from overflowing 64 bits; the product is
  // capped before the cast, which is undefined for a value out of range.
  const long double bytes = static_cast<long double>(sv.f_bavail) * static_cast<long double>(sv.f_frsize);
  if (bytes >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

const VolumeProbe& VolumeProbe::system() {
  static const VolumeProbe probe{deviceKey, statvfsFree};
  return probe;
}

Reservation::~Reservation() { release(); }

void Reservation::release() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  // Erasing an id that is already gone does nothing, so the destructor can run after an explicit
  // release().
  r.reservations.erase(id_);
}

fs::path nearestExistingAncestor(const fs::path& location) {
  fs::path path = location.lexically_normal();
  if (path.empty()) path = fs::current_path();
  if (path.is_relative()) path = fs::absolute(path);
  std::error_code ec;
  // The link itself is tested, not its target, and a path that gives an error counts as missing,
  // so the walk goes on upwards until the root stops it.
  while (!fs::exists(fs::symlink_status(path, ec)) && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

std::shared_ptr<Reservation> reserve(const std::vector<Requirement>& requirements, const VolumeProbe& probe) {
  auto& r = registry();
  // The lock covers measuring, checking and recording, so two callers cannot both pass on the same
  // free bytes. A probe must therefore not call back into functions that take this lock.
  std::lock_guard guard(r.lock);
  std::map<std::string, std::int64_t> needed;
  std::map<std::string, std::int64_t> free;
  for (const auto& [location, bytes] : requirements) {
    if (bytes < 1) refuse("Model disk requirement is unknown.");
    const fs::path ancestor = nearestExistingAncestor(location);
    const std::string key = probe.volumeKey(ancestor);
    if (key.empty()) refuse("Could not verify model-cache disk capacity.");
    std::int64_t& sum = needed[key];
    // Comparing before adding avoids the overflow itself; bytes is at least 1 here, so the
    // subtraction cannot overflow either.
    if (sum > std::numeric_limits<std::int64_t>::max() - bytes) refuse("Model disk requirement is too large.");
    sum += bytes;
    free[key] = probe.freeBytes(ancestor);
  }
  for (const auto& [key, bytes] : needed) {
    // With 12 GiB free, the margin leaves 10 GiB; a 7 GiB claim by another writer leaves 3 GiB, so
    // a request for 4 GiB is refused.
    std::int64_t available = std::max<std::int64_t>(free[key] - kSafetyMarginBytes, 0);
    for (const auto& [id, volumes] : r.reservations) {
      auto it = volumes.find(key);
      if (it != volumes.end()) available = std::max<std::int64_t>(available - it->second, 0);
    }
    if (available < bytes) {
      refuse("Not enough free space on the model/cache or temporary volume: need " + formatFileBytes(bytes) +
             " plus 2 GB safety space; " + formatFileBytes(available) + " available after other downloads.");
    }
  }
  std::string id = Uuid::random().uppercase();
  // Reached only after every volume has passed, so a refusal leaves no partial claim.
  r.reservations.emplace(id, std::move(needed));
  return std::make_shared<Reservation>(std::move(id));
}

std::int64_t freeBytes(const fs::path& location) { return statvfsFree(location); }

std::int64_t directorySize(const fs::path& location) {
  std::error_code ec;
  const auto status = fs::symlink_status(location, ec);
  if (ec) return 0;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(location, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
  }
  if (!fs::is_directory(status)) return 0;
  std::int64_t total = 0;
  fs::recursive_directory_iterator it(location, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entryError;
    // is_regular_file follows links, so the second test is what keeps linked files out of the sum.
    if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
    const auto size = it->file_size(entryError);
    if (entryError) continue;
    if (total > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(size)) {
      return std::numeric_limits<std::int64_t>::max();
    }
    total += static_cast<std::int64_t>(size);
  }
  return total;
}

std::int64_t reservedBytes(const std::string& volumeKey) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  std::int64_t sum = 0;
  for (const auto& [id, volumes] : r.reservations) {
    auto it = volumes.find(volumeKey);
    if (it != volumes.end()) sum += it->second;
  }
  return sum;
}

std::size_t liveReservationCount() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return r.reservations.size();
}

namespace {

std::string formatBytesIn(std::int64_t bytes, double unitSize) {
  if (bytes < static_cast<std::int64_t>(unitSize)) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // The early return guarantees at least one division, so unit is not -1 when it indexes kUnits,
  // and the bound of 5 stops at EB. In steps of 1000, 1,500,000 becomes 1.5 with unit 1, shown as
  // 2 MB.
  while (value >= unitSize && unit < 5) {
    value /= unitSize;
    ++unit;
  }
  char text[32];
  // Whole kilobytes and megabytes; one decimal from gigabytes up, as file sizes are usually shown.
  if (unit <= 1) {
    std::snprintf(text, sizeof text, "%.0f %s", std::floor(value + 0.5), kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", std::floor(value * 10.0 + 0.5) / 10.0, kUnits[unit]);
  }
  std::string result = text;
  const auto dot = result.find(".0 ");
  if (dot != std::string::npos) result.erase(dot, 2);
  return result;
}

}  // namespace

std::string formatFileBytes(std::int64_t bytes) { return formatBytesIn(bytes, 1000.0); }
std::string formatMemoryBytes(std::int64_t bytes) { return formatBytesIn(bytes, 1024.0); }

}  // namespace tolvane::DiskSpace

/*
 * Deletes leftover entries of the scratch root in two passes. The first passes over hidden names,
 * active tasks, paths that lead out of the root and entries changed within the last minute,
 * removes those older than six hours and keeps the rest as candidates. The second runs only if the
 * candidates together exceed a byte budget, and removes the oldest until the rest fit. A failed
 * removal is counted and the work goes on.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "app/Networking/task_scratch.h"
#include "platform/exec/clock.h"
#include "platform/posix/remove_tree.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr double kMinimumAgeSeconds = 60;
constexpr double kMaximumAgeSeconds = 21600;
// 2 GiB, measured against candidates only; active and very recent entries do not count.
constexpr std::int64_t kCandidateBudgetBytes = 2147483648LL;

struct Candidate {
  fs::path path;
  double modifiedAt;
  std::int64_t size;
};

double secondsSinceEpoch(const struct timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Sum of the sizes of everything beneath `path`, links not followed.
std::int64_t treeSize(const fs::path& path) {
  std::int64_t total = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // A link or other special file counts as 0 bytes.
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? st.st_size : 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) total += entry.st_size;
  }
  return total;
}

bool removeTree(const fs::path& path) { return !posix::removeTree(path); }

}  // namespace

TaskScratch::ReapResult TaskScratch::reapOrphans(const std::set<std::string>& activeTaskIds, const fs::path& root,
                                                 const exec::Clock& clock) {
  ReapResult result;
  std::vector<fs::path> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
      struct stat st {};
      // A root that does not exist is nothing to clean; one that exists but cannot be listed is a
      // failure.
      result.failures = ::stat(root.c_str(), &st) == 0 ? 1 : 0;
      return result;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!name.empty() && name[0] != '.') entries.push_back(it->path());
    }
  }

  std::set<std::string> activeNames;
  // Folders carry mapped names, so ids are mapped too: "job/1" protects "job_1".
  for (const auto& id : activeTaskIds) activeNames.insert(safeLeafName(id));
  const double now = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();

  std::vector<Candidate> candidates;
  std::int64_t candidateTotal = 0;
  for (const auto& entry : entries) {
    if (!isInside(entry, root)) continue;
    if (activeNames.count(entry.filename().string()) != 0) continue;
    struct stat st {};
    // An entry whose time cannot be read counts as immensely old and goes straight to removal.
    const double modifiedAt = ::lstat(entry.c_str(), &st) == 0 ? secondsSinceEpoch(st.st_mtim) : -1e300;
    const double age = now - modifiedAt;
    if (age < kMinimumAgeSeconds) continue;
    const std::int64_t size = treeSize(entry);
    if (age > kMaximumAgeSeconds) {
      if (removeTree(entry)) {
        result.removed += 1;
        result.bytesFreed += size;
      } else {
        result.failures += 1;
      }
      continue;
    }
    candidates.push_back({entry, modifiedAt, size});
    candidateTotal += size;
  }

  if (candidateTotal > kCandidateBudgetBytes) {
    // Entries with equal times keep their listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modifiedAt < b.modifiedAt; });
    for (const auto& candidate : candidates) {
      if (candidateTotal <= kCandidateBudgetBytes) break;
      if (removeTree(candidate.path)) {
        result.removed += 1;
        result.bytesFreed += candidate.size;
        // Only a successful removal lowers the total. With 1.5 GiB older and 1 GiB newer, removing
        // the older one leaves 1 GiB and the loop stops.
        candidateTotal -= candidate.size;
      } else {
        result.failures += 1;
      }
    }
  }
  return result;
}

}  // namespace tolvane

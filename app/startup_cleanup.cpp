/*
 * Clears what earlier runs left behind: abandoned model staging folders on the calling thread,
 * then orphaned task scratch on the background executor. Failures are swallowed so that cleanup
 * cannot stop the start.
 */
#include "app/startup_cleanup.h"

#include "app/Models/model_snapshot_stager.h"
#include "app/Networking/task_scratch.h"
#include "app/bundle_identity.h"
#include "platform/log/logger.h"

namespace tolvane::StartupCleanup {

// An absent root and a reap that throws end in the same result, so the caller needs no separate
// error path.
std::optional<std::string> reapOrphanedScratch(const std::optional<std::filesystem::path>& root,
                                               const exec::Clock& clock) {
  TaskScratch::ReapResult result{0, 0, 1};
  if (root) {
    try {
      result = TaskScratch::reapOrphans({}, *root, clock);
    } catch (const std::exception&) {
      result = TaskScratch::ReapResult{0, 0, 1};
    }
  }
  // Nothing removed and nothing failed means no line to log.
  if (result.removed < 1 && result.failures < 1) return std::nullopt;
  return "reaped " + std::to_string(result.removed) + " orphaned task dir(s), " + std::to_string(result.bytesFreed) +
         " bytes, " + std::to_string(result.failures) + " cleanup failure(s)";
}

void run(asio::any_io_executor background, std::shared_ptr<exec::Clock> clock) {
  try {
    if (const std::size_t removed = ModelSnapshotStager::reapAbandonedStagingAtStart())
      log::Logger(kAppBundleIdentifier, "models").info("removed {} abandoned model staging folder(s)", removed);
  } catch (const std::exception&) {
    // Tried again at the next start.
  }
  // The lambda owns a share of the clock, which keeps it alive until the posted work has run.
  asio::post(background, [clock = std::move(clock)] {
    // Stays empty if rootDir() throws, and reapOrphanedScratch accepts that.
    std::optional<std::filesystem::path> root;
    try {
      root = TaskScratch::rootDir();
    } catch (const std::exception&) {
    }
    if (const auto line = reapOrphanedScratch(root, *clock)) log::Logger(kAppBundleIdentifier, "scratch").info("{}", *line);
  });
}

}  // namespace tolvane::StartupCleanup

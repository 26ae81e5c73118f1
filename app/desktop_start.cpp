#include "app/desktop_start.h"

#include <thread>

#include "app/Models/model_snapshot_stager.h"
#include "app/bundle_identity.h"
#include "app/ui/desktop_app.h"
#include "app/ui/view_model_bridge.h"
#include "platform/log/logger.h"

namespace tolvane::DesktopStart {

std::optional<std::string> reapOrphanedScratch(const std::optional<std::filesystem::path>& root) {
  TaskScratch::ReapResult result{0, 0, 1};
  if (root) {
    try {
      result = TaskScratch::reapOrphans({}, *root);
    } catch (const std::exception&) {
      result = TaskScratch::ReapResult{0, 0, 1};
    }
  }
  if (result.removed < 1 && result.failures < 1) return std::nullopt;
  return "reaped " + std::to_string(result.removed) + " orphaned task dir(s), " + std::to_string(result.bytesFreed) +
         " bytes, " + std::to_string(result.failures) + " cleanup failure(s)";
}

int run(int argc, char** argv) {
  // Staging folders a killed stage left behind; a live stage holds its lock.
  try {
    ModelSnapshotStager::reapAbandonedStagingAtStart();
  } catch (const std::exception&) {
    // Tried again at the next start.
  }
  // Orphaned scratch goes in the background; the windows do not wait for it.
  std::thread([] {
    std::optional<std::filesystem::path> root;
    try {
      root = TaskScratch::rootDir();
    } catch (const std::exception&) {
    }
    if (const auto line = reapOrphanedScratch(root)) log::Logger(kAppBundleIdentifier, "scratch").info("{}", *line);
  }).detach();

  auto bridge = ViewModelBridge::make();
  return runDesktopApp(argc, argv, bridge->hooks());
}

}  // namespace tolvane::DesktopStart

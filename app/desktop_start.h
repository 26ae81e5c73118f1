// The app's start when no self-test switch is given: the launch work, then
// the desktop windows until the owner quits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/Networking/task_scratch.h"

namespace tolvane::DesktopStart {

// Removes task scratch that no running task owns, under `root` (none: the
// default root could not be resolved, which counts as one failure). Answers
// the log line to write, or nothing when nothing was removed and nothing failed.
std::optional<std::string> reapOrphanedScratch(const std::optional<std::filesystem::path>& root);

// The launch work (staging left by a killed stage, orphaned task scratch),
// then the app. Answers the process's exit status.
int run(int argc, char** argv);

}  // namespace tolvane::DesktopStart

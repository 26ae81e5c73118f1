// What every start of the provider does once, whichever entry starts it (the
// desktop app or `tolvane --headless`): staging folders that a killed stage
// left in the model store are removed before anything stages again, and task
// scratch that no running task owns is reaped in the background.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::StartupCleanup {

// Removes task scratch that no running task owns, under `root` (none: the
// default root could not be resolved, which counts as one failure). Answers
// the log line to write, or nothing when nothing was removed and nothing failed.
std::optional<std::string> reapOrphanedScratch(const std::optional<std::filesystem::path>& root);

// The start's clean-up: abandoned staging now (a live stage holds its lock,
// so another running instance loses nothing), orphaned scratch on a thread of
// its own so the start does not wait for it. Never throws; what fails is
// tried again at the next start.
void run();

}  // namespace tolvane::StartupCleanup

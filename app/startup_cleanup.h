// What every start of the provider does once, whichever entry starts it (the
// desktop app or `tolvane --headless`): staging folders that a killed stage
// left in the model store are removed before anything stages again, and task
// scratch that no running task owns is reaped in the background.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace tolvane::StartupCleanup {

// Removes task scratch that no running task owns, under `root` (none: the
// default root could not be resolved, which counts as one failure), ages
// measured on `clock`. Answers the log line to write, or nothing when nothing
// was removed and nothing failed.
std::optional<std::string> reapOrphanedScratch(const std::optional<std::filesystem::path>& root,
                                               const exec::Clock& clock);

// The start's clean-up: abandoned staging now (a live stage holds its lock,
// so another running instance loses nothing), orphaned scratch of the default
// root posted to `background` (the entries pass exec::workerPool()) so the
// start does not wait for it. Never throws; what fails is tried again at the
// next start.
void run(asio::any_io_executor background, std::shared_ptr<exec::Clock> clock);

}  // namespace tolvane::StartupCleanup

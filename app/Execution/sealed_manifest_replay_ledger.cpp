/*
 * Remembers used manifest nonces in one JSON array on disk. A call takes the file lock, reads the
 * whole array, leaves out expired entries, and either refuses a nonce that is still held or writes
 * the array back with the new use added.
 */
#include "app/Execution/sealed_manifest_replay_ledger.h"

#include <fstream>
#include <sstream>

#include "platform/exec/unix_milliseconds.h"
#include "platform/files/atomic_write.h"
#include "platform/files/file_lock.h"
#include "platform/json/strict_json.h"

namespace tolvane {

namespace fs = std::filesystem;

// The paths are built from folder_, not from the parameter, which has already been moved from;
// this relies on folder_ being declared first.
SealedManifestReplayLedger::SealedManifestReplayLedger(fs::path folder)
    : folder_(std::move(folder)), file_(folder_ / "sealed-manifest-ledger.json"), lockFile_(folder_ / ".sealed-manifest-ledger.lock") {}

bool SealedManifestReplayLedger::recordFirstUse(const std::string& taskID, std::int64_t attempt,
                                                const std::string& nonce, exec::WallTime keepUntil,
                                                exec::WallTime now) {
  const double nowMs = exec::unixMilliseconds(now);
  files::createPrivateFolder(folder_);
  // Held until the function returns. Were it released between reading and writing, two processes
  // could both miss the nonce and both return true.
  files::FileLock lock(lockFile_);

  json::Json entries = json::Json::array();
  {
    std::ifstream in(file_, std::ios::binary);
    // With no file yet, as on the first use, the list stays empty.
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      // The ledger is only ever replaced whole, so a damaged one means tampering
      // or a failing disk: refuse rather than forget which manifests were used.
      json::Json stored = json::parse(text.str());
      if (!stored.is_array()) throw std::runtime_error("the sealed manifest ledger is damaged");
      entries = std::move(stored);
    }
  }

  json::Json kept = json::Json::array();
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("keep_until_ms") || !entry["keep_until_ms"].is_number()) continue;
    // Expiry is tested before the nonce, so an entry kept until 2000 no longer blocks its nonce at
    // 2000.
    if (entry["keep_until_ms"].get<double>() <= nowMs) continue;
    // Returning here leaves the file as it was, expired entries included; they go at the next
    // recorded use.
    if (entry.contains("nonce") && entry["nonce"] == nonce) return false;
    kept.push_back(entry);
  }
  json::Json record = json::Json::object();
  record["task_id"] = taskID;
  record["attempt"] = attempt;
  record["nonce"] = nonce;
  record["keep_until_ms"] = exec::unixMilliseconds(keepUntil);
  kept.push_back(std::move(record));
  const std::string text = json::dump(kept);
  files::writeFileAtomically(file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
  return true;
}

}  // namespace tolvane

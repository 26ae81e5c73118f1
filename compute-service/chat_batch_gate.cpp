/*
 * Moves claim tokens between provisional and the batch's rows, both counting against its row
 * limit. A token enters through open, or through admitProvisional and then join; the batch is
 * reset once leave or dropProvisional finds both sets empty.
 */
#include "compute-service/chat_batch_gate.h"

#include <algorithm>
#include <utility>

namespace tolvane {

int ComputeServiceBatchGate::occupancy() const {
  return static_cast<int>((batch ? batch->rows.size() : 0) + provisional.size());
}

bool ComputeServiceBatchGate::admitProvisional(std::uint64_t token) {
  if (!batch || occupancy() >= batch->maxRows || isProvisional(token) || batch->rows.count(token)) return false;
  provisional.insert(token);
  return true;
}

ComputeServiceBatchGate::Leave ComputeServiceBatchGate::leave(std::uint64_t token, bool failed) {
  if (!batch) return Leave{false, true, false};
  // A provisional token is not a row either, so its failure does not taint the batch.
  if (batch->rows.erase(token) == 0) return Leave{};
  if (failed) batch->tainted = true;
  // Copied first, because closeIfEmpty may reset the batch that holds the flag.
  const bool tainted = batch->tainted;
  closeIfEmpty();
  return Leave{true, !batch, tainted};
}

void ComputeServiceBatchGate::open(std::uint64_t token, std::string modelKey, std::string group, int maxRows) {
  // Replaces a batch that is already open but leaves provisional untouched.
  batch = Batch{std::move(modelKey), std::move(group), std::clamp(maxRows, 1, kMaxRows), {token}, false, 1};
}

bool ComputeServiceBatchGate::join(std::uint64_t token, const std::string& modelKey, const std::string& group) {
  // A refused token stays provisional and keeps its place until it is dropped.
  if (!batch || !isProvisional(token) || batch->modelKey != modelKey || batch->group != group ||
      static_cast<int>(batch->rows.size()) >= batch->maxRows || batch->rows.count(token))
    return false;
  provisional.erase(token);
  batch->rows.insert(token);
  batch->rowsMax = std::max(batch->rowsMax, static_cast<int>(batch->rows.size()));
  return true;
}

void ComputeServiceBatchGate::dropProvisional(std::uint64_t token) {
  provisional.erase(token);
  closeIfEmpty();
}

void ComputeServiceBatchGate::closeIfEmpty() {
  if (batch && batch->rows.empty() && provisional.empty()) batch.reset();
}

}  // namespace tolvane

// Bookkeeping of the one chat batch a compute-service process may run: which
// claim tokens are rows, which were admitted provisionally (before their
// request, and so their model, was known), and whether a row failed. A plain
// value inside the process gate's state, changed only under the gate's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tolvane {

struct ComputeServiceBatchGate {
  static constexpr int kMaxRows = 8;

  struct Batch {
    std::string modelKey;  // resident-model key of the rows' model
    std::string group;
    int maxRows = 1;  // 1 to kMaxRows
    std::set<std::uint64_t> rows;
    bool tainted = false;  // a row failed: the model is not kept after the batch
    int rowsMax = 0;       // the most rows the batch has held
    friend bool operator==(const Batch&, const Batch&) = default;
  };

  enum class Bind { created = 0, joined = 1, refused = 2 };

  struct Leave {
    bool removed = false;      // the token was a row and has left
    bool batchClosed = false;  // no batch is open afterwards
    bool tainted = false;      // the batch the token left is tainted
    friend bool operator==(const Leave&, const Leave&) = default;
  };

  std::optional<Batch> batch;
  std::set<std::uint64_t> provisional;

  // Reserves a place in the open batch for a token whose request has not
  // arrived yet.
  bool admitProvisional(std::uint64_t token);
  bool isProvisional(std::uint64_t token) const { return provisional.count(token) != 0; }
  Leave leave(std::uint64_t token, bool failed);

  // Opens a batch with `token` as its only row; the row limit is clamped.
  void open(std::uint64_t token, std::string modelKey, std::string group, int maxRows);
  // Makes a provisional token a row of the open batch.
  bool join(std::uint64_t token, const std::string& modelKey, const std::string& group);
  // Drops a provisional token; closes the batch when nothing is left in it.
  void dropProvisional(std::uint64_t token);

  int occupancy() const;  // rows plus provisional tokens

  friend bool operator==(const ComputeServiceBatchGate&, const ComputeServiceBatchGate&) = default;

 private:
  void closeIfEmpty();
};

}  // namespace tolvane

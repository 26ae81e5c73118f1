/*
 * Holds the records the jobs list shows and answers the view's questions about their text. A new
 * list is first tried as an update by id: vanished rows are removed, then new ones inserted and
 * changed ones replaced, each announced to the view. If ids repeat or kept rows change order, the
 * whole model is reset instead.
 */
#include "app/ui/jobs_list_model.h"

#include <string_view>
#include <unordered_map>

#include "app/ui/job_views.h"
#include "app/ui/theme.h"
#include "app/workload_labels.h"

namespace tolvane::ui {

namespace {
// Decides whether a kept row is replaced. A field missing here would leave the old record in place
// when only that field changes.
bool sameRecord(const JobRecord& a, const JobRecord& b) {
  return a.id == b.id && a.taskId == b.taskId && a.type == b.type && a.status == b.status && a.engineUsed == b.engineUsed &&
         a.startedAt == b.startedAt && a.completedAt == b.completedAt && a.durationSeconds == b.durationSeconds &&
         a.failureReason == b.failureReason && a.unpaid == b.unpaid;
}
}  // namespace

JobsListModel::JobsListModel(QObject* parent) : QAbstractListModel(parent) {}

int JobsListModel::rowCount(const QModelIndex& parent) const {
  // A list's rows have no children, so a valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant JobsListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const JobRecord& record = job(index.row());
  switch (role) {
    case Qt::DisplayRole: return qtText(WorkloadLabels::verb(record.type));
    case Qt::AccessibleTextRole: return qtText(JobViews::accessibilitySummary(record, now_));
    case Qt::AccessibleDescriptionRole: return qtText(JobViews::kRowHint);
    default: return {};
  }
}

void JobsListModel::setRows(std::vector<JobRecord> rows, Instant now) {
  const bool timeMoved = now != now_;
  // Set before any signal goes out, so a view reading back during the update gets texts for the
  // new moment.
  now_ = now;
  // On false, `rows` is still untouched and can be moved whole.
  if (!applyByKey(rows)) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  // The relative times are written for the new moment.
  if (timeMoved && !rows_.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
}

bool JobsListModel::applyByKey(std::vector<JobRecord>& rows) {
  // The keys point into `rows`, so the map must not be used once records are moved out below.
  std::unordered_map<std::string_view, std::size_t> wanted;
  wanted.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!wanted.emplace(rows[i].id, i).second) return false;
  }
  // The kept rows must already stand in the new order.
  std::size_t last = 0;
  // Without this flag, a first kept row at position 0 would fail the `<=` test against the initial
  // `last`.
  bool first = true;
  for (const auto& row : rows_) {
    const auto found = wanted.find(row.id);
    if (found == wanted.end()) continue;
    if (!first && found->second <= last) return false;
    last = found->second;
    first = false;
  }

  // Removals, each contiguous run at once, from the end so positions hold.
  for (int end = static_cast<int>(rows_.size()) - 1; end >= 0;) {
    if (wanted.contains(rows_[static_cast<std::size_t>(end)].id)) {
      --end;
      continue;
    }
    int start = end;
    while (start > 0 && !wanted.contains(rows_[static_cast<std::size_t>(start - 1)].id)) --start;
    // The model's range includes `end`, the vector's does not, hence the + 1.
    beginRemoveRows({}, start, end);
    rows_.erase(rows_.begin() + start, rows_.begin() + end + 1);
    endRemoveRows();
    end = start - 1;
  }

  // Insertions, each contiguous run at once; kept rows take the new contents.
  std::size_t at = 0;
  while (at < rows.size()) {
    if (at < rows_.size() && rows_[at].id == rows[at].id) {
      if (!sameRecord(rows_[at], rows[at])) {
        rows_[at] = std::move(rows[at]);
        Q_EMIT dataChanged(index(static_cast<int>(at)), index(static_cast<int>(at)));
      }
      ++at;
      continue;
    }
    std::size_t end = at;
    // The run stops at the next kept row: from A, D to A, B, C, D, it inserts positions 1 to 2.
    const std::string_view next = at < rows_.size() ? std::string_view(rows_[at].id) : std::string_view();
    while (end < rows.size() && (at >= rows_.size() || rows[end].id != next)) ++end;
    beginInsertRows({}, static_cast<int>(at), static_cast<int>(end - 1));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(rows.begin() + at),
                 std::make_move_iterator(rows.begin() + end));
    endInsertRows();
    at = end;
  }
  return true;
}

}  // namespace tolvane::ui

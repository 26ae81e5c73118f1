// The jobs page's rows as a list model: the history entries that pass the
// filters, one row each, drawn by the row delegate. Updates are applied as
// removals and insertions keyed by the record id (never a reset while the
// order holds), so the view's selection and scroll position survive new jobs
// arriving and filters changing.
#pragma once

#include <QAbstractListModel>

#include <vector>

#include "app/job_record.h"

namespace tolvane::ui {

class JobsListModel : public QAbstractListModel {
 public:
  explicit JobsListModel(QObject* parent = nullptr);

  // Shows `rows` in this order; `now` is the moment the relative times are
  // written for (the list's evaluation time).
  void setRows(std::vector<JobRecord> rows, Instant now);
  const JobRecord& job(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  Instant now() const { return now_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  // False when the kept rows would change order (or ids repeat): then reset.
  bool applyByKey(std::vector<JobRecord>& rows);

  std::vector<JobRecord> rows_;
  Instant now_;
};

}  // namespace tolvane::ui

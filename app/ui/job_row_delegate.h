// One line of the jobs list, drawn by a delegate (no widget per row, so long
// lists scroll lightly): status dot, verb with the unpaid tag, the failure
// reason or the run time, the short id, how long ago, a chevron; a soft blue
// band fades in under the pointer. The list view routes clicks to `activated`
// and keeps the hover band's animation.
#pragma once

#include <QElapsedTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTimer>

#include <functional>
#include <map>

#include "app/job_record.h"

namespace tolvane::ui {

class JobsListModel;

class JobRowDelegate : public QStyledItemDelegate {
 public:
  explicit JobRowDelegate(QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // 0 (no band) to 1 (full band) for a row; set by the list view.
  std::function<double(int row)> hoverLevel;

  struct Layout {
    QRectF dot;
    QRectF title;
    QRectF tag;  // empty without the tag
    QRectF detail;
    QRectF shortId;
    QRectF time;
    QRectF chevron;
  };
  Layout layout(const QRect& rect, const QModelIndex& index) const;
  // A row's height, its separator included unless it is the last.
  int rowHeight(const JobRecord& job, bool last) const;

 private:
  QFont titleFont_;
  QFont reasonFont_;
  QFont monoFont_;
  QFont tagFont_;
  QFontMetricsF titleMetrics_;
  QFontMetricsF reasonMetrics_;
  QFontMetricsF monoMetrics_;
  QFontMetricsF tagMetrics_;
  mutable QPixmap chevron_;
};

// The list: a plain list view over the model with the row delegate, the
// pointer's hover band animated (ease-out, 0.2 s) and every row clickable.
class JobsListView : public QListView {
 public:
  explicit JobsListView(QWidget* parent);
  JobsListModel* jobs() const;
  // The height of all rows together.
  int contentHeight() const;
  // Called with the clicked row (the page opens the inspector).
  std::function<void(int row)> onTap;
  int hoveredRow() const { return hovered_; }
  // Runs a change of the model's rows keeping the row at the top of the view
  // where it was (unless the view was at the top, where new rows then show).
  void keepingPlace(const std::function<void()>& change);

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
  void reset() override;

 private:
  void hover(int row);
  double level(int row) const;

  JobRowDelegate* delegate_;
  int hovered_ = -1;
  struct Fade {
    bool in = true;
    double from = 0;
    QElapsedTimer started;
  };
  std::map<int, Fade> fades_;
  QTimer tick_;
};

}  // namespace tolvane::ui

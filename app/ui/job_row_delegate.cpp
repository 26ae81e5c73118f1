/*
 * Measures, paints and animates the rows of the jobs list. JobRowDelegate::layout() is the one
 * place where positions are worked out, so paint() and the tooltip hit test in helpEvent() agree;
 * rowHeight() likewise serves both sizeHint() and the view's contentHeight(). Pointer events in
 * JobsListView reach hover(), which records a fade per row in fades_ and starts a timer; each tick
 * repaints, and paint() asks back through hoverLevel for the row's current strength. Fades and the
 * hovered row are keyed by row number, so inserting, removing or resetting rows clears both.
 * keepingPlace() wraps a model change and afterwards finds the old top row again by job id.
 */
#include "app/ui/job_row_delegate.h"

#include <QEasingCurve>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>

#include "app/ui/job_views.h"
#include "app/ui/jobs_list_model.h"
#include "app/ui/theme.h"
#include "app/workload_labels.h"

namespace tolvane::ui {

namespace {
constexpr double kPadX = 16;
constexpr double kPadY = 12;
constexpr double kGap = 12;
constexpr double kDot = 6;
constexpr double kTimeWidth = 72;
constexpr double kChevron = 10;
constexpr double kLineGap = 2;
constexpr int kHoverMs = 200;

// The cast is unchecked: indexes must come straight from a JobsListModel. With a proxy model in
// between, index.model() would be the proxy and this would be undefined behaviour.
const JobsListModel* modelOf(const QModelIndex& index) { return static_cast<const JobsListModel*>(index.model()); }
// The last row has no separator and is one pixel shorter, so layout(), paint() and sizeHint() all
// have to ask this same question.
bool isLast(const QModelIndex& index) { return index.row() == index.model()->rowCount() - 1; }
}  // namespace

JobRowDelegate::JobRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      titleFont_(ui::font(TV::Face::text, 13, TV::Weight::medium)),
      reasonFont_(ui::font(TV::Face::text, 11, TV::Weight::regular)),
      monoFont_(ui::font(TV::Face::mono, 10, TV::Weight::regular)),
      tagFont_(ui::font(TV::Face::mono, 9, TV::Weight::medium)),
      titleMetrics_(titleFont_),
      reasonMetrics_(reasonFont_),
      monoMetrics_(monoFont_),
      tagMetrics_(tagFont_) {}

// Fixed-width parts are taken off both ends first: the dot moves `left` inwards, then chevron,
// time and short id move `right` inwards. The title, tag and detail line share whatever remains
// between the two.
JobRowDelegate::Layout JobRowDelegate::layout(const QRect& rect, const QModelIndex& index) const {
  const JobRecord& job = modelOf(index)->job(index.row());
  const auto detail = JobViews::detailLine(job);
  Layout out;
  // The separator's pixel is left out, so the content is centred in the visible part of the row
  // and not in the full rect.
  const QRectF row(rect.x(), rect.y(), rect.width(), rect.height() - (isLast(index) ? 0 : 1));
  const double centre = row.center().y();
  double left = row.left() + kPadX;
  double right = row.right() + 1 - kPadX;

  out.dot = QRectF(left, centre - kDot / 2, kDot, kDot);
  left += kDot + kGap;
  out.chevron = QRectF(right - kChevron, centre - kChevron / 2, kChevron, kChevron);
  right -= kChevron + kGap;
  out.time = QRectF(right - kTimeWidth, row.top(), kTimeWidth, row.height());
  right -= kTimeWidth + kGap;
  const QString shortId = qtText(JobViews::shortId(job.id));
  const double idWidth = std::ceil(monoMetrics_.horizontalAdvance(shortId));
  out.shortId = QRectF(right - idWidth, row.top(), idWidth, row.height());
  right -= idWidth + kGap;

  const double titleHeight = titleMetrics_.height();
  // Must pick the same font as paint() and rowHeight(): the reason font for a failure, the mono
  // font for a run time.
  const double detailHeight = !detail ? 0 : (detail->failure ? reasonMetrics_.height() : monoMetrics_.height());
  const double stack = titleHeight + (detail ? kLineGap + detailHeight : 0);
  const double top = centre - stack / 2;
  // Clamped because in a very narrow view the fixed parts can use up the whole width, leaving
  // right below left.
  const double textWidth = std::max(0.0, right - left);
  double tagWidth = 0;
  if (JobViews::isUnpaid(job)) {
    // The extra 10 leaves 5 on each side of the text, which is drawn centred in its outline.
    tagWidth = std::ceil(tagMetrics_.horizontalAdvance(qtText(JobViews::kUnpaidTag))) + 10;
  }
  const double verbWidth = std::ceil(titleMetrics_.horizontalAdvance(qtText(WorkloadLabels::verb(job.type))));
  // The tag's room is reserved before the title's, so a long verb is elided and the tag stays
  // whole. With 200 available, a tag of 70 and a verb of 150, the title gets min(150, 200 - 76) =
  // 124, and the tag starts 6 further on and ends exactly at 200.
  const double titleWidth = std::min(verbWidth, std::max(0.0, textWidth - (tagWidth > 0 ? tagWidth + 6 : 0)));
  out.title = QRectF(left, top, titleWidth, titleHeight);
  if (tagWidth > 0) {
    const double tagHeight = std::ceil(tagMetrics_.height()) + 4;
    out.tag = QRectF(left + titleWidth + 6, top + (titleHeight - tagHeight) / 2, tagWidth, tagHeight);
  }
  if (detail) out.detail = QRectF(left, top + titleHeight + kLineGap, textWidth, detailHeight);
  return out;
}

// Needs no index or rect, so contentHeight() can add up rows that have not been laid out. The
// order of the tests must stay that of JobViews::detailLine(), where a failure reason wins over a
// duration; otherwise the height would not fit what layout() places in the row.
int JobRowDelegate::rowHeight(const JobRecord& job, bool last) const {
  // The detail line's choice without building its text.
  double height = titleMetrics_.height();
  if (job.failureReason) {
    height += kLineGap + reasonMetrics_.height();
  } else if (job.durationSeconds) {
    height += kLineGap + monoMetrics_.height();
  }
  return static_cast<int>(std::ceil(height + 2 * kPadY)) + (last ? 0 : 1);
}

QSize JobRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The view's width is used when the option carries one; 400 only stands in while the rect is
  // still empty.
  return {option.rect.width() > 0 ? option.rect.width() : 400,
          rowHeight(modelOf(index)->job(index.row()), isLast(index))};
}

void JobRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const JobsListModel* model = modelOf(index);
  const JobRecord& job = model->job(index.row());
  const Layout at = layout(option.rect, index);
  // The view paints many rows with one painter, so pens, brushes, fonts and hints set here must be
  // undone by the restore() at the end.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::TextAntialiasing);

  const QRectF row(option.rect.x(), option.rect.y(), option.rect.width(),
                   option.rect.height() - (isLast(index) ? 0 : 1));
  // hoverLevel may be unset when the delegate is used without the list view; calling an empty
  // std::function would throw.
  const double hover = hoverLevel ? hoverLevel(index.row()) : 0;
  if (hover > 0) {
    QLinearGradient band(row.topLeft(), row.topRight());
    QColor mid = color(TV::blue);
    // At full hover the middle of the band has 8% opacity; at a level of 0.5 it has 4%. The band
    // is painted first so that it lies beneath the text.
    mid.setAlphaF(0.08 * hover);
    band.setColorAt(0, Qt::transparent);
    band.setColorAt(0.5, mid);
    band.setColorAt(1, Qt::transparent);
    painter->fillRect(row, band);
  }
  if (option.state & QStyle::State_HasFocus) {
    painter->setPen(QPen(color(TV::withAlpha(TV::blue, 0.5)), 1));
    painter->setBrush(Qt::NoBrush);
    // A one-pixel pen is centred on its path, so moving the edges in by half a pixel keeps the
    // stroke on whole pixels and inside the row.
    painter->drawRect(row.adjusted(0.5, 0.5, -0.5, -0.5));
  }

  painter->setPen(Qt::NoPen);
  painter->setBrush(color(JobViews::statusTint(job)));
  painter->drawEllipse(at.dot);

  painter->setFont(titleFont_);
  painter->setPen(color(TV::text));
  const QString verb = qtText(WorkloadLabels::verb(job.type));
  painter->drawText(at.title, Qt::AlignLeft | Qt::AlignVCenter,
                    titleMetrics_.elidedText(verb, Qt::ElideRight, at.title.width() + 1));

  if (!at.tag.isEmpty()) {
    QPainterPath outline;
    outline.addRoundedRect(at.tag.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter->setPen(QPen(color(TV::line), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(outline);
    painter->setFont(tagFont_);
    painter->setPen(color(TV::text3));
    painter->drawText(at.tag, Qt::AlignCenter, qtText(JobViews::kUnpaidTag));
  }

  if (const auto detail = JobViews::detailLine(job)) {
    const QFont& face = detail->failure ? reasonFont_ : monoFont_;
    const QFontMetricsF& metrics = detail->failure ? reasonMetrics_ : monoMetrics_;
    painter->setFont(face);
    painter->setPen(color(detail->failure ? TV::negative : TV::text3));
    // One line: a reason's line breaks do not make the row taller.
    QString text = qtText(detail->text);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    painter->drawText(at.detail, Qt::AlignLeft | Qt::AlignVCenter,
                      metrics.elidedText(text, Qt::ElideRight, at.detail.width()));
  }

  painter->setFont(monoFont_);
  painter->setPen(color(TV::text4));
  painter->drawText(at.shortId, Qt::AlignLeft | Qt::AlignVCenter, qtText(JobViews::shortId(job.id)));
  painter->setPen(color(TV::text3));
  painter->drawText(at.time, Qt::AlignRight | Qt::AlignVCenter,
                    qtText(JobViews::relativeTime(JobViews::rowTime(job), model->now())));

  // The chevron is cached across rows and rebuilt only when the device's pixel ratio differs, as
  // when the window moves to a screen with another scale. The cache is mutable because paint() is
  // const.
  const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  if (chevron_.isNull() || chevron_.devicePixelRatio() != ratio) {
    chevron_ = symbol("chevron-right", color(TV::text4), static_cast<int>(kChevron), ratio);
  }
  painter->drawPixmap(at.chevron.topLeft(), chevron_);

  if (!isLast(index)) {
    // QRect::bottom() is y + height - 1, so this fills exactly the pixel row that the content rect
    // left out.
    painter->fillRect(QRectF(option.rect.x(), option.rect.bottom(), option.rect.width(), 1), color(TV::lineSoft));
  }
  painter->restore();
}

// Recomputes the layout from the same rect paint() used, so the help appears only over the drawn
// tag. Elsewhere in the row a showing tooltip is hidden, and both cases count as handled, so the
// base class gives no tooltip of its own.
bool JobRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                               const QModelIndex& index) {
  if (event->type() == QEvent::ToolTip && index.isValid()) {
    const Layout at = layout(option.rect, index);
    if (!at.tag.isEmpty() && at.tag.contains(event->pos())) {
      QToolTip::showText(event->globalPos(), qtText(JobViews::kUnpaidHelp), view);
      return true;
    }
    QToolTip::hideText();
    return true;
  }
  return QStyledItemDelegate::helpEvent(event, view, option, index);
}

JobsListView::JobsListView(QWidget* parent) : QListView(parent), delegate_(new JobRowDelegate(this)) {
  setObjectName(QStringLiteral("jobsList"));
  setItemDelegate(delegate_);
  delegate_->hoverLevel = [this](int row) { return level(row); };
  // Without tracking, move events arrive only while a button is held down and the hover band would
  // not follow the pointer.
  setMouseTracking(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // keepingPlace() subtracts a pixel offset from the scroll bar's value, which is only right while
  // the bar counts pixels and not items.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rows are laid out in batches, so a long list opens at once.
  setLayoutMode(QListView::Batched);
  setBatchSize(200);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; outline: none; }"));
  viewport()->setCursor(Qt::PointingHandCursor);
  setAccessibleName(QStringLiteral("Jobs"));
  tick_.setInterval(16);
  connect(&tick_, &QTimer::timeout, this, [this] {
    for (auto it = fades_.begin(); it != fades_.end();) {
      const bool done = it->second.started.elapsed() >= kHoverMs;
      // A finished fade-out can go, since a missing row reads as level 0. A finished fade-in has
      // to stay, because its entry is what holds the row at level 1.
      if (done && !it->second.in) {
        it = fades_.erase(it);
      } else {
        ++it;
      }
    }
    bool running = false;
    for (const auto& [row, fade] : fades_) running = running || fade.started.elapsed() < kHoverMs;
    // The timer rests once no fade is under way, and the update below still paints the final
    // state.
    if (!running) tick_.stop();
    viewport()->update();
  });
}

int JobsListView::contentHeight() const {
  const JobsListModel* rows = jobs();
  int total = 0;
  for (int row = 0; row < rows->rowCount(); ++row) total += delegate_->rowHeight(rows->job(row), row == rows->rowCount() - 1);
  return total;
}

JobsListModel* JobsListView::jobs() const { return static_cast<JobsListModel*>(model()); }

double JobsListView::level(int row) const {
  const auto found = fades_.find(row);
  if (found == fades_.end()) return 0;
  const Fade& fade = found->second;
  const double progress = std::min(1.0, fade.started.elapsed() / static_cast<double>(kHoverMs));
  const double eased = QEasingCurve(QEasingCurve::OutQuad).valueForProgress(progress);
  return fade.in ? fade.from + (1 - fade.from) * eased : fade.from * (1 - eased);
}

void JobsListView::hover(int row) {
  // Moves within one row must not restart its fade.
  if (row == hovered_) return;
  if (hovered_ >= 0) {
    // The current level is read before the entry is overwritten, so a half-finished fade turns
    // round without a jump.
    Fade out{false, level(hovered_), {}};
    out.started.start();
    fades_[hovered_] = out;
  }
  hovered_ = row;
  if (row >= 0) {
    Fade in{true, level(row), {}};
    in.started.start();
    fades_[row] = in;
  }
  tick_.start();
  viewport()->update();
}

// The anchor is a copied job id, because row numbers and references may no longer hold after the
// change. If that job is gone afterwards, the scroll position is not adjusted.
void JobsListView::keepingPlace(const std::function<void()>& change) {
  QScrollBar* bar = verticalScrollBar();
  const QModelIndex top = bar->value() > 0 ? indexAt(QPoint(1, 1)) : QModelIndex();
  std::string anchor;
  int offset = 0;
  if (top.isValid()) {
    anchor = jobs()->job(top.row()).id;
    // Zero or negative: how far the top row begins above the viewport's edge.
    offset = visualRect(top).top();
  }
  change();
  if (anchor.empty()) return;
  for (int row = 0; row < jobs()->rowCount(); ++row) {
    if (jobs()->job(row).id != anchor) continue;
    // scrollTo() works from row positions, so the layout is redone for the changed rows first.
    doItemsLayout();
    const QModelIndex index = jobs()->index(row);
    scrollTo(index, QAbstractItemView::PositionAtTop);
    // If the row began 20 pixels above the edge, offset is -20, and the bar moves 20 further down
    // from the aligned position.
    bar->setValue(bar->value() - offset);
    return;
  }
}

void JobsListView::rowsInserted(const QModelIndex& parent, int start, int end) {
  fades_.clear();
  hovered_ = -1;
  QListView::rowsInserted(parent, start, end);
}

void JobsListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  fades_.clear();
  hovered_ = -1;
  QListView::rowsAboutToBeRemoved(parent, start, end);
}

void JobsListView::reset() {
  fades_.clear();
  hovered_ = -1;
  QListView::reset();
}

void JobsListView::mouseMoveEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // Space below the last row has no valid index and counts as no row, which fades the band out.
  hover(index.isValid() ? index.row() : -1);
  QListView::mouseMoveEvent(event);
}

void JobsListView::leaveEvent(QEvent* event) {
  hover(-1);
  QListView::leaveEvent(event);
}

void JobsListView::mouseReleaseEvent(QMouseEvent* event) {
  QListView::mouseReleaseEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  // The row is looked up where the button is released, and only the left button counts.
  if (event->button() == Qt::LeftButton && index.isValid() && onTap) onTap(index.row());
}

void JobsListView::keyPressEvent(QKeyEvent* event) {
  // Key_Enter is the keypad's key. Handled keys stop here; others, such as the arrows, go on to
  // the base class to move the current row.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) &&
      currentIndex().isValid() && onTap) {
    onTap(currentIndex().row());
    return;
  }
  QListView::keyPressEvent(event);
}

}  // namespace tolvane::ui

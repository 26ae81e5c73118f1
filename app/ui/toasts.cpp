/*
 * Shows a stack of short messages in the bottom right corner of a window. The host's list of
 * toasts is the one source of truth: posting or removing changes the list, and rebuild then makes
 * all the views anew and places the host. Timers and close buttons both end in remove(), which
 * finds a toast by id, so they hold no pointer to a view that a rebuild may have replaced. A
 * filter on the window keeps the host in its corner on resize.
 */
#include "app/ui/toasts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "app/ui/theme.h"

namespace tolvane::ui {

namespace {

constexpr int kMaxToastWidth = 360;

class ToastView : public QFrame {
 public:
  ToastView(QWidget* parent, const Toast& toast, std::function<void()> dismiss) : QFrame(parent), accent_(toast.kind) {
    setObjectName(QStringLiteral("toast"));
    setAccessibleName(toast.title);
    setMaximumWidth(kMaxToastWidth);
    auto* row = new QHBoxLayout(this);
    // The left margin is 12 to the accent bar, 3 for the bar and 12 up to the text; paintEvent
    // draws the bar from the same numbers, so change them together.
    row->setContentsMargins(12 + 3 + 12, 10, 12, 10);
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = textLabel(toast.title, TV::Face::text, 13, TV::Weight::medium, TV::text, this);
    title->setObjectName(QStringLiteral("title"));
    title->setWordWrap(true);
    texts->addWidget(title);
    if (toast.detail) {
      auto* detail = textLabel(*toast.detail, TV::Face::text, 12, TV::Weight::regular, TV::text2, this);
      detail->setObjectName(QStringLiteral("detail"));
      detail->setWordWrap(true);
      texts->addWidget(detail);
    }
    row->addLayout(texts, 1);
    row->addSpacing(8);
    auto* close = new QPushButton(this);
    close->setObjectName(QStringLiteral("close"));
    close->setAccessibleName(QStringLiteral("Dismiss"));
    close->setIcon(QIcon(symbol("xmark", color(TV::text3), 10, devicePixelRatioF())));
    close->setIconSize(QSize(10, 10));
    close->setFlat(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 2px; }"));
    connect(close, &QPushButton::clicked, this, [dismiss] { dismiss(); });
    row->addWidget(close, 0, Qt::AlignTop);
    elevate(this, TV::Elevation::Level::lg);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(TV::line), 1));
    painter.setBrush(color(TV::panel));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(TV::toastAccent(accent_)));
    // Inset by the row's vertical margin of 10 at both ends: a toast 50 high gets a bar 30 high.
    painter.drawRoundedRect(QRectF(12, 10, 3, height() - 20), 1.5, 1.5);
  }

 private:
  TV::ToastKind accent_;
};

}  // namespace

// The window must not be null, as its resize events are watched from here on.
ToastHost::ToastHost(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("toastHost"));
  stack_ = new QVBoxLayout(this);
  stack_->setContentsMargins(16, 16, 16, 16);
  stack_->setSpacing(8);
  window->installEventFilter(this);
  hide();
}

void ToastHost::post(Toast toast) {
  toasts_.push_back(toast);
  // Each toast leaves on its own timer, counted from its own arrival.
  QTimer::singleShot(kLifetime, this, [this, id = toast.id] { remove(id); });
  rebuild();
}

// An id already gone changes nothing, so the timer of a toast closed by hand fires without effect.
void ToastHost::remove(const QUuid& id) {
  const auto before = toasts_.size();
  std::erase_if(toasts_, [&](const Toast& toast) { return toast.id == id; });
  if (toasts_.size() != before) rebuild();
}

void ToastHost::rebuild() {
  // A toast may be removed from its own close button: taken out of the host
  // now, deleted once its click is done.
  while (QLayoutItem* item = stack_->takeAt(0)) {
    if (QWidget* gone = item->widget()) {
      gone->hide();
      gone->setParent(nullptr);
      gone->deleteLater();
    }
    delete item;
  }
  for (const auto& toast : toasts_) {
    // The id is copied because the callback outlives this loop's reference into the list.
    auto* view = new ToastView(this, toast, [this, id = toast.id] { remove(id); });
    stack_->addWidget(view, 0, Qt::AlignRight);
    view->show();  // a child added to a shown host is not shown by itself
  }
  // An empty host takes no clicks: it is not there at all.
  setVisible(!toasts_.empty());
  place();
}

// The layout is activated first so that the size hint counts the views just added. The size is
// capped at the window's; a host of 300 by 100 in a window of 800 by 600 lands at 500, 500.
void ToastHost::place() {
  if (!parentWidget()) return;
  layout()->activate();
  adjustSize();
  const QSize size = sizeHint().boundedTo(parentWidget()->size());
  setGeometry(parentWidget()->width() - size.width(), parentWidget()->height() - size.height(), size.width(), size.height());
  raise();
}

// The event is only observed: passing on the base result leaves the window to handle its own
// resize.
bool ToastHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

}  // namespace tolvane::ui

/*
 * Draws the icon label and keeps the explanation in a second label that is a window of its own.
 * Pointer events go to hoverChanged(), which starts a timer, and present() shows or hides the
 * bubble if that change is still the latest.
 */
#include "app/ui/info_bubble.h"

#include "app/ui/theme.h"

namespace tolvane::ui {

InfoBubble::InfoBubble(const QString& text, QWidget* parent) : QLabel(parent), text_(text) {
  setPixmap(symbol("info", color(TV::text3), 11, parent ? parent->devicePixelRatioF() : 1.0));
  setContentsMargins(2, 2, 2, 2);
  setFixedSize(15, 15);
  setAccessibleName(QStringLiteral("More information"));
  setAccessibleDescription(text);
  setToolTip(QString());
  bubble_ = textLabel(text, TV::Face::text, 12, TV::Weight::regular, TV::text, nullptr);
  bubble_->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
  bubble_->setObjectName(QStringLiteral("infoBubble"));
  bubble_->setWordWrap(true);
  bubble_->setMaximumWidth(kMaxWidth);
  bubble_->setContentsMargins(12, 12, 12, 12);
  bubble_->setAutoFillBackground(true);
  QPalette palette = bubble_->palette();
  palette.setColor(QPalette::Window, color(TV::panel2));
  bubble_->setPalette(palette);
}

// The bubble was created without a parent, so Qt's child clean-up would not free it.
InfoBubble::~InfoBubble() { delete bubble_; }

bool InfoBubble::presented() const { return bubble_->isVisible(); }

void InfoBubble::enterEvent(QEnterEvent*) { hoverChanged(true); }
void InfoBubble::leaveEvent(QEvent*) { hoverChanged(false); }

void InfoBubble::hoverChanged(bool inside) {
  hovering_ = inside;
  // Entering takes token 1 and leaving 100 ms later takes token 2, so the opening timer finds 2 at
  // 150 ms and does nothing.
  const int token = ++scheduleToken_;
  QTimer::singleShot(inside ? kOpenDelay : kCloseDelay, this, [this, token, inside] {
    if (scheduleToken_ != token || hovering_ != inside) return;
    present(inside);
  });
}

void InfoBubble::present(bool on) {
  if (!on) {
    bubble_->hide();
    return;
  }
  // The size must be settled before the width is used for centring: a 215-wide bubble under the
  // 15-wide icon starts at x = 7 - 107 = -100.
  bubble_->adjustSize();
  // Under the icon, arrow edge on top.
  const QPoint below = mapToGlobal(QPoint(width() / 2 - bubble_->width() / 2, height() + 4));
  bubble_->move(below);
  bubble_->show();
}

}  // namespace tolvane::ui

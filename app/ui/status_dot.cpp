/*
 * Paints a status dot with an optional spreading ring, and a brand mark that fades and grows in.
 * The ring's looping animation feeds setRingProgress, which stores the value and asks for a
 * repaint; painting then derives the ring's diameter and opacity from it. The logo has no clock of
 * its own: its owner passes fractions to setReveal, and scale, opacity and glow are worked out
 * from them at paint time.
 */
#include "app/ui/status_dot.h"

#include <QEasingCurve>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

#include "app/ui/theme.h"

namespace tolvane::ui {

Dot::Dot(TV::Color tint, int size, bool pulse, QWidget* parent)
    : QWidget(parent), tint_(tint), size_(size), pulse_(pulse) {
  // Room for the ring at its widest, rounded up so its edge is not cut: a size of 8 gives 17.6, so
  // 18 pixels.
  const int side = static_cast<int>(std::ceil(size * kRingScale));
  setFixedSize(side, side);
  ring_.setStartValue(0.0);
  ring_.setEndValue(1.0);
  ring_.setDuration(kCycleMs);
  ring_.setEasingCurve(QEasingCurve::OutQuad);
  ring_.setLoopCount(-1);  // repeats without reversing
  connect(&ring_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { setRingProgress(value.toDouble()); });
}

void Dot::set(TV::Color tint, bool pulse) {
  tint_ = tint;
  pulse_ = pulse;
  // No ring, no repaints; a ring set going before carries on when it returns.
  if (!pulse_) {
    ring_.stop();
  } else if (animating_ && ring_.state() != QAbstractAnimation::Running) {
    ring_.start();
  }
  update();
}

void Dot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Set going once, on appear; a dot that starts pulsing later stays still
  // under the solid dot until it is shown anew.
  if (pulse_ && !animating_) {
    animating_ = true;
    ring_.start();
  }
}

void Dot::setRingProgress(double progress) {
  progress_ = progress;
  update();
}

// Halfway through the cycle a dot of 8 has a ring of 8 + 1.2 * 8 * 0.5 = 12.8.
double Dot::ringDiameter() const {
  if (!animating_) return size_;
  return size_ + (kRingScale - 1) * size_ * progress_;
}

double Dot::ringOpacity() const { return animating_ ? 0.6 * (1 - progress_) : 0.6; }

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QPointF centre = QRectF(rect()).center();
  if (pulse_) {
    QColor ring = color(tint_);
    // With an opaque tint at half progress this is 0.35 * 0.3 = 0.105. The ring is drawn first so
    // that the solid dot covers its middle.
    ring.setAlphaF(ring.alphaF() * 0.35 * ringOpacity());
    painter.setBrush(ring);
    const double d = ringDiameter();
    painter.drawEllipse(centre, d / 2, d / 2);
  }
  painter.setBrush(color(tint_));
  painter.drawEllipse(centre, size_ / 2.0, size_ / 2.0);
}

AnimatedNetworkLogo::AnimatedNetworkLogo(double size, Reveal reveal, QWidget* parent)
    : QWidget(parent), size_(size), reveal_(reveal) {
  const int side = static_cast<int>(std::lround(size));
  setFixedSize(side, side);
  setAccessibleName(QStringLiteral("Tolvane"));
}

void AnimatedNetworkLogo::setReveal(Reveal reveal) {
  reveal_ = reveal;
  update();
}

double AnimatedNetworkLogo::progress() const {
  return (reveal_.top + reveal_.left + reveal_.right + reveal_.core) / 4;
}

// A mean of 0.5 gives 0.925. The mean is held at 0 from below and the result at 1 from above, so
// an animation curve that overshoots cannot shrink or enlarge the mark past those ends.
double AnimatedNetworkLogo::scale() const {
  const double p = progress();
  return p >= 1 ? 1.0 : 0.85 + 0.15 * std::max(p, 0.0);
}

double AnimatedNetworkLogo::opacity() const { return std::clamp(progress(), 0.0, 1.0); }

double AnimatedNetworkLogo::glowOpacity() const { return reveal_.core > 0 ? 0.45 * reveal_.core : 0.0; }

void AnimatedNetworkLogo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPointF centre = QRectF(rect()).center();
  if (glowOpacity() > 0) {
    // A soft radial fade stands in for the blurred glow; a widget cannot
    // draw past its own rectangle, so the glow's outer ring is cut there.
    QColor inner = color(TV::blue);
    inner.setAlphaF(std::min(1.0, glowOpacity()));
    QColor outer = inner;
    outer.setAlphaF(0);
    QRadialGradient glow(centre, 0.7 * size_ + 0.08 * size_);
    glow.setColorAt(0, inner);
    // The gradient's radius is 0.78 of the size, so this stop lies at 0.7 of the size, where the
    // fade reaches zero.
    glow.setColorAt(0.7 / (0.7 + 0.08), outer);
    glow.setColorAt(1, outer);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, 0.8 * size_, 0.8 * size_);
  }
  const double side = size_ * scale();
  // The mark is rendered at the next whole size and drawn into the fractional square, so growth is
  // smooth: size 48 at scale 0.925 draws a 45 pixmap at 44.4.
  const QPixmap mark = brandMark(static_cast<int>(std::ceil(side)), std::nullopt, devicePixelRatioF());
  painter.setOpacity(opacity());
  painter.drawPixmap(QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side), mark, QRectF(mark.rect()));
}

}  // namespace tolvane::ui

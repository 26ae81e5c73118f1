// Two small theme views. `Dot`: the coloured status dot; a pulsing one sends
// out a fading ring, again and again (the ring grows from the dot's size to
// 2.2 times it over 1.1 s while its opacity falls from 0.6 to 0). The dot
// takes a square 2.2 times its size whether or not it pulses; the ring is set
// going once, when the dot is first shown while pulsing.
// `AnimatedNetworkLogo`: the brand mark faded and scaled in by the mean of
// four reveal fractions its owner animates, with a blue glow set by the core.
#pragma once

#include <QPixmap>
#include <QVariantAnimation>
#include <QWidget>

#include "app/Theme/theme_tokens.h"

namespace tolvane::ui {

class Dot : public QWidget {
 public:
  static constexpr double kRingScale = 2.2;
  static constexpr int kCycleMs = 1100;

  Dot(TV::Color tint, int size, bool pulse, QWidget* parent);
  void set(TV::Color tint, bool pulse);
  const TV::Color& tint() const { return tint_; }
  bool pulsing() const { return pulse_; }
  bool animating() const { return animating_; }
  int dotSize() const { return size_; }
  // Where the ring is in its cycle (0 at the start, 1 at the end).
  void setRingProgress(double progress);
  double ringDiameter() const;
  double ringOpacity() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  TV::Color tint_;
  int size_;
  bool pulse_ = false;
  bool animating_ = false;
  double progress_ = 0;
  QVariantAnimation ring_;
};

class AnimatedNetworkLogo : public QWidget {
 public:
  struct Reveal {
    double top = 0;
    double left = 0;
    double right = 0;
    double core = 0;
  };
  AnimatedNetworkLogo(double size, Reveal reveal, QWidget* parent);
  void setReveal(Reveal reveal);

  // The mean of the four fractions.
  double progress() const;
  // 0.85 at or below no progress, rising to 1 at full progress.
  double scale() const;
  double opacity() const;
  // The glow's centre opacity (0.45 x the core fraction); 0 draws no glow.
  double glowOpacity() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
  Reveal reveal_;
};

}  // namespace tolvane::ui

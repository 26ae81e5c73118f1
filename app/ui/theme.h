// The theme's tokens as toolkit colours, fonts, styles and small drawn
// pieces: the card, the buttons, the badge, the eyebrow
// caption, the brand mark and the wordmark. Every widget of the app draws
// with these; none names a colour or a size of its own making.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <string_view>

#include "app/Theme/theme_tokens.h"
#include "app/ui/status_dot.h"

class QApplication;

namespace tolvane::ui {

// UTF-8 text for the toolkit.
inline QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QColor color(const TV::Color& token);
// "rgba(r, g, b, a)" for style sheets.
QString css(const TV::Color& token);

// Registers the bundled faces once; true when both families are usable
// (otherwise the system face stands in).
bool loadFonts();
// A face at a size in pixels ("points" in the design), with a weight.
QFont font(TV::Face face, double size, TV::Weight weight = TV::Weight::regular);
// The dark palette and the base style for the whole app; the app draws dark
// whatever the desktop's appearance is, so system controls match it.
void applyTheme(QApplication& app);

// A line symbol of the bundled set, tinted, crisp at the device's pixel ratio.
QPixmap symbol(std::string_view name, const QColor& tint, int size, qreal devicePixelRatio = 1.0);
QLabel* symbolLabel(std::string_view name, const TV::Color& tint, int size, QWidget* parent);
// The brand mark in its own colours, or as a one-colour template.
QPixmap brandMark(int size, std::optional<QColor> tint, qreal devicePixelRatio = 1.0);

// Text shown as it is (never as rich text), in a face, size, weight and colour.
QLabel* textLabel(const QString& text, TV::Face face, double size, TV::Weight weight, const TV::Color& tint,
                  QWidget* parent);
void setLabelColor(QLabel* label, const TV::Color& tint);
// The caption style of card and section heads: mono 10.5 medium, upper case.
QLabel* eyebrow(const QString& text, const TV::Color& tint, QWidget* parent);

enum class ButtonStyle { primary, ghost, destructive, plain };
QPushButton* button(const QString& title, ButtonStyle style, QWidget* parent);
void styleButton(QPushButton* button, ButtonStyle style);

// A card: padded content on a rounded fill with a one-pixel line border.
class Card : public QFrame {
 public:
  explicit Card(QWidget* parent, double padding = 18, TV::Color background = TV::panel, double radius = 12);
  QLayout* contentLayout() const { return layout(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TV::Color background_;
  double radius_;
};

// A drop shadow at one of the theme's levels.
void elevate(QWidget* widget, TV::Elevation::Level level);

// A small capsule with upper-cased text in a tone.
class Badge : public QLabel {
 public:
  Badge(const QString& text, TV::BadgeTone tone, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TV::BadgeTone tone_;
};

// The brand mark at a fixed square size.
class NetworkLogo : public QLabel {
 public:
  enum class Mode { colored, templateTinted };
  NetworkLogo(int size, Mode mode, QWidget* parent, TV::Color tint = TV::text);
};

// "Tolvane" in the thin text face at one of three sizes.
QLabel* wordmark(double size, QWidget* parent);

}  // namespace tolvane::ui

/*
 * Turns the theme's tokens into Qt colours, fonts, pixmaps and styled widgets. Fonts and images
 * come from a compiled-in resource that is initialised before its first use here; font families
 * are looked up once and then shared by every later font request. Colours take two routes: color()
 * for palettes and painters, css() for style sheets. applyTheme sets the application-wide look,
 * while the label, button, card and badge code puts its own fonts and colours on single widgets.
 */
#include "app/ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <cmath>
#include <map>
#include <mutex>

// Kept outside the namespaces because Q_INIT_RESOURCE declares a global function, which would not
// be found at link time if the macro were expanded inside tolvane::ui. Calling it repeatedly is
// harmless, so each user of the resource can call it first.
static void initThemeResources() { Q_INIT_RESOURCE(ui); }

namespace tolvane::ui {

namespace {

struct Families {
  // Indexed by weightIndex(); an entry stays empty when its file could not be registered.
  QString text[3];  // thin, regular, medium
  QString mono = QString::fromUtf8(TV::kMonoFamily.data(), static_cast<qsizetype>(TV::kMonoFamily.size()));
  bool textLoaded = false;
  bool monoLoaded = false;
};

// Runs its loading once, on the first call, and keeps the result for the life of the process.
// QFontDatabase needs the application object, so that first call must come after it is created.
Families& families() {
  static Families loaded = [] {
    initThemeResources();
    Families out;
    const char* files[] = {":/tolvane/fonts/InterTight-Thin.ttf", ":/tolvane/fonts/InterTight-Regular.ttf",
                           ":/tolvane/fonts/InterTight-Medium.ttf"};
    out.textLoaded = true;
    for (int i = 0; i < 3; ++i) {
      const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(files[i]));
      const QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
      if (names.isEmpty()) {
        // One failed face clears the overall flag, but the loop goes on so that the other weights
        // can still be used.
        out.textLoaded = false;
        continue;
      }
      out.text[i] = names.first();
    }
    // The mono family is not registered here, only looked up by name among the families Qt already
    // knows.
    out.monoLoaded = QFontDatabase::families().contains(out.mono);
    return out;
  }();
  return loaded;
}

int weightIndex(TV::Weight weight) {
  switch (weight) {
    case TV::Weight::thin: return 0;
    case TV::Weight::regular: return 1;
    case TV::Weight::medium: return 2;
  }
  return 1;
}

QFont::Weight qtWeight(TV::Weight weight) {
  switch (weight) {
    case TV::Weight::thin: return QFont::Thin;
    case TV::Weight::regular: return QFont::Normal;
    case TV::Weight::medium: return QFont::Medium;
  }
  return QFont::Normal;
}

}  // namespace

QColor color(const TV::Color& token) { return QColor::fromRgbF(token.red, token.green, token.blue, token.alpha); }

// Channels are rounded to whole bytes, so 0.5 becomes 128, and alpha keeps three decimals. arg()
// writes numbers with a decimal point whatever the user's locale, as a style sheet needs.
QString css(const TV::Color& token) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(std::lround(token.red * 255))
      .arg(std::lround(token.green * 255))
      .arg(std::lround(token.blue * 255))
      .arg(token.alpha, 0, 'f', 3);
}

bool loadFonts() {
  const Families& loaded = families();
  return loaded.textLoaded && loaded.monoLoaded;
}

// Each text weight has its own family entry, so the weight picks the family as well as the font's
// weight; an empty entry falls back to the generic sans-serif. The factor 0.75 is 72 / 96: a size
// of 13 becomes 9.75 points, which is 13 pixels at 96 dpi.
QFont font(TV::Face face, double size, TV::Weight weight) {
  const Families& loaded = families();
  QFont out;
  if (face == TV::Face::mono) {
    out.setFamilies({loaded.mono, QStringLiteral("monospace")});
    out.setStyleHint(QFont::Monospace);
  } else {
    const QString& family = loaded.text[weightIndex(weight)];
    out.setFamilies({family.isEmpty() ? QStringLiteral("sans-serif") : family, QStringLiteral("sans-serif")});
    out.setStyleHint(QFont::SansSerif);
  }
  out.setWeight(qtWeight(weight));
  // The design's points are pixels; a point size keeps the desktop's text scale.
  out.setPointSizeF(size * 0.75);
  return out;
}

void applyTheme(QApplication& app) {
  loadFonts();
  // The application takes ownership of the style object.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette;
  palette.setColor(QPalette::Window, color(TV::bg));
  palette.setColor(QPalette::WindowText, color(TV::text));
  palette.setColor(QPalette::Base, color(TV::panel2));
  palette.setColor(QPalette::AlternateBase, color(TV::panel));
  palette.setColor(QPalette::Text, color(TV::text));
  palette.setColor(QPalette::PlaceholderText, color(TV::text3));
  palette.setColor(QPalette::Button, color(TV::panel2));
  palette.setColor(QPalette::ButtonText, color(TV::text));
  palette.setColor(QPalette::Highlight, color(TV::blue));
  palette.setColor(QPalette::HighlightedText, color(TV::bg));
  palette.setColor(QPalette::ToolTipBase, color(TV::panel2));
  palette.setColor(QPalette::ToolTipText, color(TV::text));
  palette.setColor(QPalette::Link, color(TV::blue));
  // setColor without a group writes all colour groups, so the disabled colours must come after the
  // general ones or they would be overwritten.
  palette.setColor(QPalette::Disabled, QPalette::Text, color(TV::text3));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, color(TV::text3));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, color(TV::text3));
  app.setPalette(palette);
  app.setFont(font(TV::Face::text, 13));
  app.setStyleSheet(QStringLiteral("QToolTip { color: %1; background: %2; border: 1px solid %3; }"
                                   "QScrollBar:vertical { background: transparent; width: 8px; }"
                                   "QScrollBar::handle:vertical { background: %3; border-radius: 4px; min-height: 24px; }"
                                   "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }")
                        .arg(css(TV::text), css(TV::panel2), css(TV::withAlpha(TV::text, 0.2))));
}

// Renders at device pixels, rounded up: size 10 at ratio 1.25 gives a pixmap of 13 by 13. Only the
// drawing's alpha matters, since its own colours are replaced by the tint. A name without a
// matching resource yields a transparent pixmap.
QPixmap symbol(std::string_view name, const QColor& tint, int size, qreal devicePixelRatio) {
  initThemeResources();
  QSvgRenderer renderer(QStringLiteral(":/tolvane/icons/symbol-%1.svg").arg(QString::fromUtf8(name.data(), name.size())));
  const int side = static_cast<int>(std::ceil(size * devicePixelRatio));
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixmap is changed and returned.
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // The drawn shape keeps its coverage and takes the tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
  }
  // Set only after painting: earlier, the painter would work in logical units and the device-pixel
  // rectangle above would overrun the pixmap.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QLabel* symbolLabel(std::string_view name, const TV::Color& tint, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Without a parent there is no screen to ask, so the application's ratio is used, which is the
  // highest among the screens.
  const qreal ratio = parent ? parent->devicePixelRatioF() : qApp->devicePixelRatio();
  label->setPixmap(symbol(name, color(tint), size, ratio));
  label->setFixedSize(size, size);
  label->setAccessibleName(QString());
  return label;
}

QPixmap brandMark(int size, std::optional<QColor> tint, qreal devicePixelRatio) {
  initThemeResources();
  // The tint chooses the file as well as the colouring: the template is recoloured through its
  // alpha, and the other file keeps its own colours.
  QSvgRenderer renderer(tint ? QStringLiteral(":/tolvane/icons/tolvane-mark-template.svg")
                             : QStringLiteral(":/tolvane/icons/tolvane-mark.svg"));
  const int side = static_cast<int>(std::ceil(size * devicePixelRatio));
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    if (tint) {
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(pixmap.rect(), *tint);
    }
  }
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

// A parent owns the label; with a null parent the caller does.
QLabel* textLabel(const QString& text, TV::Face face, double size, TV::Weight weight, const TV::Color& tint,
                  QWidget* parent) {
  auto* label = new QLabel(parent);
  // Texts come from the published state and from servers: never rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font(face, size, weight));
  setLabelColor(label, tint);
  return label;
}

// Starts from the label's current palette so that its other roles survive. The colour is written
// for all groups, so a disabled label keeps this tint instead of the theme's disabled colour.
void setLabelColor(QLabel* label, const TV::Color& tint) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color(tint));
  palette.setColor(QPalette::Text, color(tint));
  label->setPalette(palette);
}

QLabel* eyebrow(const QString& text, const TV::Color& tint, QWidget* parent) {
  return textLabel(text.toUpper(), TV::Face::mono, 10.5, TV::Weight::medium, tint, parent);
}

// May be called on an existing button, whose style sheet and size policy it replaces. The paddings
// allow for the borders so that focus does not shift the layout: primary goes from 0 + 9 to 2 + 7
// vertically and from 0 + 14 to 2 + 12 horizontally. Ghost keeps a one-pixel border throughout,
// and 1 + 8 and 1 + 13 give the same outer measures.
void styleButton(QPushButton* target, ButtonStyle style) {
  target->setFont(font(TV::Face::text, 13, TV::Weight::medium));
  target->setCursor(Qt::PointingHandCursor);
  // In a dialog an auto-default button could be pressed by Enter while the focus is elsewhere.
  target->setAutoDefault(false);
  QString sheet;
  switch (style) {
    case ButtonStyle::primary:
      sheet = QStringLiteral(
                  "QPushButton { color: %1; background: %2; border: none; border-radius: 6px; padding: 9px 14px; }"
                  "QPushButton:pressed { background: %3; }"
                  "QPushButton:disabled { color: %4; background: %5; }"
                  "QPushButton:focus { outline: none; border: 2px solid %6; padding: 7px 12px; }")
                  .arg(css(TV::bg), css(TV::text), css(TV::withAlpha(TV::text, 0.85)), css(TV::withAlpha(TV::bg, 0.5)),
                       css(TV::withAlpha(TV::text, 0.5)), css(TV::blue));
      target->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      break;
    // These two share one sheet and differ only in the text colour, normal and disabled.
    case ButtonStyle::ghost:
    case ButtonStyle::destructive:
      sheet = QStringLiteral(
                  "QPushButton { color: %1; background: transparent; border: 1px solid %2; border-radius: 6px; "
                  "padding: 8px 13px; }"
                  "QPushButton:pressed { background: %3; }"
                  "QPushButton:disabled { color: %4; }"
                  "QPushButton:focus { border: 1px solid %5; }")
                  .arg(css(style == ButtonStyle::destructive ? TV::negative : TV::text), css(TV::line),
                       css(TV::Color{"wash", 1, 1, 1, 0.06}),
                       css(TV::withAlpha(style == ButtonStyle::destructive ? TV::negative : TV::text, 0.4)),
                       css(TV::blue));
      target->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      break;
    case ButtonStyle::plain:
      sheet = QStringLiteral(
                  "QPushButton { color: %1; background: transparent; border: none; padding: 2px 0px; text-align: left; }"
                  "QPushButton:focus { text-decoration: underline; }")
                  .arg(css(TV::text2));
      target->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      break;
  }
  target->setStyleSheet(sheet);
}

QPushButton* button(const QString& title, ButtonStyle style, QWidget* parent) {
  auto* made = new QPushButton(title, parent);
  made->setAccessibleName(title);
  styleButton(made, style);
  return made;
}

Card::Card(QWidget* parent, double padding, TV::Color background, double radius)
    : QFrame(parent), background_(background), radius_(radius) {
  auto* layout = new QVBoxLayout(this);
  const int inset = static_cast<int>(std::lround(padding));
  layout->setContentsMargins(inset, inset, inset, inset);
  layout->setSpacing(8);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The border is stroked inside the edge, so it does not grow the shape.
  const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(color(TV::line), 1));
  painter.setBrush(color(background_));
  painter.drawRoundedRect(shape, radius_, radius_);
}

// The widget owns the effect and holds one at a time, so a second call replaces the earlier
// shadow. The theme's radius is doubled for Qt's blur radius.
void elevate(QWidget* widget, TV::Elevation::Level level) {
  const TV::Elevation look = TV::elevation(level);
  auto* shadow = new QGraphicsDropShadowEffect(widget);
  shadow->setColor(QColor::fromRgbF(0, 0, 0, look.opacity));
  shadow->setBlurRadius(look.radius * 2);
  shadow->setOffset(0, look.offsetY);
  widget->setGraphicsEffect(shadow);
}

Badge::Badge(const QString& text, TV::BadgeTone tone, QWidget* parent) : QLabel(parent), tone_(tone) {
  setTextFormat(Qt::PlainText);
  setText(text.toUpper());
  QFont face = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  face.setPointSizeF(10 * 0.75);
  face.setWeight(QFont::Medium);
  setFont(face);
  // Keeps the text clear of the capsule's round ends and counts towards the label's size hint,
  // which the fixed size policy then enforces.
  setContentsMargins(7, 2, 7, 2);
  setLabelColor(this, TV::badgeLook(tone).text);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The capsule goes down first and QLabel draws the text over it. The inner scope matters: QLabel
// opens its own painter, and a widget may have only one active at a time.
void Badge::paintEvent(QPaintEvent* event) {
  {
    const TV::BadgeLook look = TV::badgeLook(tone_);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(color(look.border), 1));
    painter.setBrush(color(look.fill));
    // Half the height as radius makes both ends semicircles.
    painter.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);
  }
  QLabel::paintEvent(event);
}

// The tint has an effect only in templateTinted mode.
NetworkLogo::NetworkLogo(int size, Mode mode, QWidget* parent, TV::Color tint) : QLabel(parent) {
  const qreal ratio = parent ? parent->devicePixelRatioF() : qApp->devicePixelRatio();
  setPixmap(brandMark(size, mode == Mode::templateTinted ? std::optional<QColor>(color(tint)) : std::nullopt, ratio));
  setFixedSize(size, size);
  setAccessibleName(QStringLiteral("Tolvane"));
}

QLabel* wordmark(double size, QWidget* parent) {
  auto* label = textLabel(QStringLiteral("Tolvane"), TV::Face::text, size, TV::Weight::thin, TV::text, parent);
  label->setAccessibleName(QStringLiteral("Tolvane"));
  return label;
}

}  // namespace tolvane::ui

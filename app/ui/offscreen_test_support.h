// What the offscreen window tests share: one QApplication on the offscreen
// platform, captures saved under the build folder (TOLVANE_CAPTURE_DIR of the
// test target, when it names one, a folder per window) and the texts a widget
// shows.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <filesystem>
#include <ostream>
#include <string>

// Readable failure messages for texts a widget shows.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tolvane::testing {

inline QApplication& offscreenApp() {
  static int argc = 1;
  static char name[] = "tolvane_offscreen_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* created = new QApplication(argc, argv);
    created->setQuitOnLastWindowClosed(false);
    return created;
  }();
  return *app;
}

#ifdef TOLVANE_CAPTURE_DIR
// Saves what a widget draws under the build folder, in the captures' folder
// `folder` (the tests of one window share one).
inline void capture(const char* folder, QWidget& widget, const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(TOLVANE_CAPTURE_DIR) / folder;
  std::filesystem::create_directories(dir);
  widget.grab().save(QString::fromStdString((dir / (name + ".png")).string()));
}
#endif

// Texts of every label under `root` that is shown.
inline QStringList visibleTexts(QWidget& root) {
  QStringList out;
  for (auto* label : root.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

}  // namespace tolvane::testing

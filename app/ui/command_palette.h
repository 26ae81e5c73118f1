// The command palette: a dimmed backdrop over the main window with a panel
// holding a search field, the grouped commands and a hint footer. Up and Down
// move the highlight through the filtered commands, Return runs the
// highlighted one, Escape or a click on the backdrop closes the palette.
#pragma once

#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/ui/window_model.h"

namespace tolvane::ui {

class CommandPalette : public QWidget {
 public:
  struct Hooks {
    std::function<void()> dismiss;
    std::function<void(AppRouter::Page)> selectPage;
    std::function<void()> signOut;
    std::function<void()> checkUpdates;
    std::function<void(const std::string& url)> openUrl;
    std::function<void(const QString& notice)> post;  // "tv.openFeedback", ...
  };
  CommandPalette(QWidget* parent, Hooks hooks);

  // Fresh query and the highlight on the first command; takes the focus.
  void open();
  QLineEdit* searchField() const { return search_; }
  int cursor() const { return cursor_; }
  // The commands listed now, in the flat filtered order.
  const std::vector<std::size_t>& filtered() const { return filtered_; }
  QWidget* panel() const { return panel_; }
  void runAt(int position);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void highlight(int position);

  Hooks hooks_;
  QWidget* panel_ = nullptr;
  QLineEdit* search_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  std::vector<std::size_t> filtered_;
  std::vector<QWidget*> rows_;  // by flat filtered position
  int cursor_ = 0;
};

}  // namespace tolvane::ui

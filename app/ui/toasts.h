// Toasts: short notices stacked at the bottom-right corner of the main window,
// oldest on top, each leaving 4.2 s after it appeared or when its close button
// is pressed. The host is only as large as its stack, so clicks elsewhere in
// the window reach the window; with no toasts it is hidden.
#pragma once

#include <QDateTime>
#include <QUuid>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <optional>
#include <vector>

#include "app/Theme/theme_tokens.h"

namespace tolvane::ui {

struct Toast {
  QUuid id = QUuid::createUuid();
  TV::ToastKind kind = TV::ToastKind::info;
  QString title;
  std::optional<QString> detail;
  QDateTime at = QDateTime::currentDateTimeUtc();
  friend bool operator==(const Toast&, const Toast&) = default;
};

class ToastHost : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kLifetime{4200};
  explicit ToastHost(QWidget* window);

  void post(Toast toast);
  // Removes every toast with this id; the others keep their order.
  void remove(const QUuid& id);
  const std::vector<Toast>& toasts() const { return toasts_; }
  // Keeps the host in the window's bottom-right corner.
  void place();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  std::vector<Toast> toasts_;
  QVBoxLayout* stack_;
};

}  // namespace tolvane::ui

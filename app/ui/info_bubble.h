// A small "i" beside a label: resting the pointer on it for 150 ms opens a
// bubble with the explanation; leaving it closes the bubble 250 ms later, and
// coming back within that time keeps it open. Only the latest hover change
// acts (a generation number), so quick passes never open it.
#pragma once

#include <QLabel>
#include <QTimer>

#include <chrono>

namespace tolvane::ui {

class InfoBubble : public QLabel {
 public:
  static constexpr std::chrono::milliseconds kOpenDelay{150};
  static constexpr std::chrono::milliseconds kCloseDelay{250};
  static constexpr int kMaxWidth = 260;

  InfoBubble(const QString& text, QWidget* parent);
  ~InfoBubble() override;

  bool presented() const;
  QLabel* bubble() const { return bubble_; }
  // The hover handler (the pointer entered when `inside`).
  void hoverChanged(bool inside);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void present(bool on);
  QString text_;
  bool hovering_ = false;
  int scheduleToken_ = 0;
  QLabel* bubble_ = nullptr;
};

}  // namespace tolvane::ui

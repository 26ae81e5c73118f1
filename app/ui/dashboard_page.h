// The dashboard: one scrolling column (at most 900 wide, at the leading
// edge) of the e-mail verification banner, the hero (status dot, headline,
// e-mail, pause), the today strip with the power tile, and the reliability,
// live utilisation, this-computer, active-tasks and activity cards. Draws the
// published page data (app/ui/dashboard_model.h); keeps only whether the
// verification sheet is open and whether the banner was closed.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <functional>

#include "app/ui/dashboard_model.h"
#include "app/ui/snapshot_page.h"

namespace tolvane::ui {

class Card;
class Dot;
class Sheet;
class UtilizationSparkline;

class DashboardPage : public QWidget, public SnapshotPage {
 public:
  struct Hooks {
    std::function<void()> togglePause;
    std::function<void()> loadEarnings;
    std::function<void()> consumeEmailPrompt;
    // The e-mail verification page over the window, unshown; a stand-in when empty.
    std::function<Sheet*(QWidget* parent)> makeVerifySheet;
  };
  static constexpr int kMaxColumnWidth = 900;

  DashboardPage(QWidget* parent, Hooks hooks);
  void showSnapshot(const ShellSnapshot& snapshot) override;

  Sheet* verifySheet() const { return verifySheet_; }
  Dot* heroDot() const { return heroDot_; }
  QPushButton* pauseButton() const { return pause_; }
  UtilizationSparkline* sparkline(std::size_t index) const { return charts_[index]; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void buildBanner(QVBoxLayout* column, QWidget* host);
  void buildHero(QVBoxLayout* column, QWidget* host);
  void buildTodayStrip(QVBoxLayout* column, QWidget* host);
  void buildReliability(QVBoxLayout* column, QWidget* host);
  void buildUtilization(QVBoxLayout* column, QWidget* host);
  void buildComputerAndActivity(QVBoxLayout* column, QWidget* host);
  void draw();
  void openVerifySheet();
  void drawReliability();
  void drawUtilization();
  void drawTasks();
  void drawActivity();

  Hooks hooks_;
  PageData data_;
  bool seen_ = false;
  bool bannerDismissed_ = false;
  bool promptHandled_ = false;
  QPointer<Sheet> verifySheet_;

  QWidget* column_ = nullptr;
  QWidget* banner_ = nullptr;
  Dot* heroDot_ = nullptr;
  QLabel* headline_ = nullptr;
  QLabel* reason_ = nullptr;
  QLabel* email_ = nullptr;
  QPushButton* pause_ = nullptr;
  std::array<QWidget*, 3> tiles_{};
  std::array<QLabel*, 3> tileValues_{};
  QLabel* paidCaption_ = nullptr;
  Card* powerTile_ = nullptr;
  QLabel* powerCost_ = nullptr;
  QLabel* powerWatts_ = nullptr;
  QLabel* powerNote_ = nullptr;
  Card* reliability_ = nullptr;
  QLabel* reliabilityBuilding_ = nullptr;
  QWidget* reliabilityFigures_ = nullptr;
  QLabel* score_ = nullptr;
  QLabel* bandLabel_ = nullptr;
  QLabel* uptime_ = nullptr;
  QLabel* checks_ = nullptr;
  QWidget* payoutRow_ = nullptr;
  QLabel* payoutIcon_ = nullptr;
  QLabel* payoutNote_ = nullptr;
  Card* utilization_ = nullptr;
  std::array<QWidget*, 3> chartColumns_{};
  std::array<UtilizationSparkline*, 2> charts_{};
  QLabel* thermometer_ = nullptr;
  QLabel* thermalText_ = nullptr;
  Card* thisComputer_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* activeEyebrow_ = nullptr;
  QLabel* noTasks_ = nullptr;
  QWidget* taskRows_ = nullptr;
  QLabel* noActivity_ = nullptr;
  QWidget* activityRows_ = nullptr;
};

}  // namespace tolvane::ui

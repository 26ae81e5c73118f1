// The earnings page: the header, then either the reserved layout (before a
// summary has loaded: callout, placeholder tiles, the 30-day placeholder and
// "No payouts yet") or this week's figures with the hold notice, the
// after-electricity card, the lifetime total and the recent payouts. Asks
// for a fresh summary each time it comes on screen.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/ui/dashboard_model.h"
#include "app/ui/snapshot_page.h"

namespace tolvane::ui {

class Card;

// The seven-day earnings net of this computer's job electricity, or an
// invitation to set a rate. Both buttons run `onEditRate`.
class AfterElectricityCard : public QWidget {
 public:
  AfterElectricityCard(QWidget* parent, std::function<void()> onEditRate);
  void present(const EnergyFigures& energy, const Decimal& gross7USD);
  bool populated() const { return populated_; }

 private:
  std::function<void()> onEditRate_;
  bool populated_ = false;
  QWidget* content_ = nullptr;
};

class EarningsPage : public QWidget, public SnapshotPage {
 public:
  struct Hooks {
    std::function<void()> loadEarnings;
    std::function<void(const std::string& url)> openUrl;
    std::function<void()> openSettings;  // the electricity rate lives there
  };
  static constexpr int kMaxColumnWidth = 900;

  EarningsPage(QWidget* parent, Hooks hooks);
  void showSnapshot(const ShellSnapshot& snapshot) override;
  bool reserved() const { return reserved_; }
  AfterElectricityCard* afterElectricity() const { return afterElectricity_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void drawReserved();
  void drawPopulated(const EarningsSummary& summary, const EnergyFigures& energy);

  Hooks hooks_;
  bool reserved_ = true;
  bool drawn_ = false;
  std::optional<EarningsSummary> summary_;
  EnergyFigures energy_;
  QWidget* body_ = nullptr;
  AfterElectricityCard* afterElectricity_ = nullptr;
};

}  // namespace tolvane::ui

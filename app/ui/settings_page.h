// The settings page: one column of cards through which the owner decides
// when and how this computer takes work, how it is paid, what trust status it
// holds and how the app behaves. The page keeps a working copy of the run
// settings; every control writes its field and saves the whole record at
// once through the settings service (no Save button). Run-settings changes
// made elsewhere reach the controls with the next snapshot.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/instant.h"
#include "app/ui/settings_model.h"
#include "app/ui/settings_service.h"
#include "app/ui/snapshot_page.h"

class QVBoxLayout;

namespace tolvane::ui {

class Card;

class SettingsPage : public QWidget, public SnapshotPage {
 public:
  struct Hooks {
    std::shared_ptr<SettingsService> service;
    // Opens a web page in the default browser.
    std::function<void(const std::string& url)> openUrl;
    // "Open Models": the main window shows its models page.
    std::function<void()> openModels;
    // The folder chooser of the tool-VM storage card (true: the VM bundle);
    // none when the owner cancelled. A directory dialog by default.
    std::function<std::optional<std::filesystem::path>(bool bundle)> chooseFolder;
    // The window's clock: when a chosen or entered rate was set.
    std::function<Instant()> now;
  };

  SettingsPage(QWidget* parent, Hooks hooks);
  void showSnapshot(const ShellSnapshot& snapshot) override;

  const RoutineConfig& config() const { return config_; }
  bool advancedShown() const { return showAdvanced_; }
  void setAdvancedShown(bool shown);
  // A card of the column by its name ("campusModeCard", "electricityCard", ...).
  QWidget* card(const QString& name) const;
  // The tool-VM storage choosers with a chosen folder (what the dialog gives).
  void chooseToolGuestStorage(const std::optional<std::filesystem::path>& chosen);
  void chooseToolGuestCloneStorage(const std::optional<std::filesystem::path>& chosen);

  // The electricity card's inputs.
  QLineEdit* postalCodeField() const { return postalCode_; }
  QLineEdit* flatRateField() const { return flatRate_; }
  QLineEdit* peakRateField() const { return peakRate_; }
  QLineEdit* offPeakRateField() const { return offPeakRate_; }
  QCheckBox* timeOfUseSwitch() const { return timeOfUse_; }
  QPushButton* manualEntryButton() const { return manualToggle_; }
  QPushButton* saveRateButton() const { return saveRate_; }
  QLabel* manualErrorLabel() const { return manualError_; }

 private:
  // Saves the working copy at once: one change, one save.
  void save();
  void edit(const std::function<void(RoutineConfig&)>& change);
  void refreshStatusCards();
  void refreshConnect(bool thenTrust);
  void refreshTrust();
  // A card of spacing 0 under its caption, with `below` pixels after the caption.
  Card* captionedCard(const QString& caption, int below);
  void refreshToolGuest();
  void render();
  void renderElectricity();
  void addCard(QVBoxLayout* column, const QString& name, QWidget* card);
  QWidget* campusModeCard();
  QWidget* basicCard();
  QWidget* quietHoursCard();
  QWidget* electricityCard();
  QWidget* networkCard();
  QWidget* modelsCard();
  QWidget* languagesCard();
  QWidget* notificationsCard();
  QWidget* updatesCard();
  QWidget* advancedToggleRow();
  QWidget* toolGuestStorageCard();
  QWidget* runtimesCard();
  QWidget* priorityCard();
  QWidget* thermalCard();
  QWidget* diagnosticsCard();
  QWidget* payoutsCard();
  QWidget* trustCard();
  QWidget* accountCard();
  QWidget* explainedToggle(const QString& title, const QString& subtitle, bool on, std::function<void(bool)> changed);
  void lookUp(std::optional<std::string> postalCode);
  void saveManualRate();
  void choose(bool bundle, const std::optional<std::filesystem::path>& chosen);
  template <class Done>
  auto onPage(Done done);

  Hooks hooks_;
  SettingsFacts facts_;
  RoutineConfig config_;
  bool showAdvanced_ = false;

  // Status cards.
  std::optional<ConnectStatusResponse> connectStatus_;
  bool connectChecked_ = false;
  bool connectBusy_ = false;
  std::optional<std::string> connectError_;
  std::optional<ProviderTrustStatusResponse> trustStatus_;
  bool trustChecked_ = false;
  bool trustBusy_ = false;
  std::optional<std::string> trustError_;
  SettingsRules::ToolGuestStorageState toolGuest_;

  // Electricity card state.
  bool lookupBusy_ = false;
  std::optional<std::string> lookupError_;
  std::vector<ElectricityTariff> candidates_;
  bool showManualEntry_ = false;
  bool scheduleApplied_ = false;
  int peakStart_ = 16;
  int peakEnd_ = 21;
  bool peakWeekends_ = false;

  QVBoxLayout* column_ = nullptr;
  QWidget* cards_ = nullptr;
  QWidget* electricity_ = nullptr;     // kept across renders: its fields hold what is typed
  QWidget* electricityTop_ = nullptr;  // tariff, lookup outcome
  QWidget* manualBox_ = nullptr;
  QWidget* timeOfUseBox_ = nullptr;
  QWidget* flatBox_ = nullptr;
  QWidget* readout_ = nullptr;
  QLineEdit* postalCode_ = nullptr;
  QPushButton* lookUpButton_ = nullptr;
  QPushButton* locationButton_ = nullptr;
  QLineEdit* flatRate_ = nullptr;
  QLineEdit* peakRate_ = nullptr;
  QLineEdit* offPeakRate_ = nullptr;
  QCheckBox* timeOfUse_ = nullptr;
  QPushButton* manualToggle_ = nullptr;
  QPushButton* saveRate_ = nullptr;
  QLabel* manualError_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvane::ui

// The main window's content: the sign-in view while nobody is signed in,
// otherwise the sidebar (brand, the six page rows, the status footer), the
// page area, the command palette and the toasts over it, and the sheets with
// the first-run chain that decides when each shows. Reads the published
// state only; acts through the app's hooks.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "app/app_shell.h"
#include "app/ui/desktop_app.h"
#include "app/ui/hardware_requirement.h"
#include "app/ui/sheets.h"

class QPushButton;

namespace tolvane::defaults {
class Defaults;
}

namespace tolvane::ui {

class CommandPalette;
class ProviderAgreementBar;
class ProviderAgreementSheet;
class RequiredUpdateView;
class WelcomeMomentView;
class Dot;
class SignInView;
class ToastHost;
struct Toast;

class MainWindowView : public QWidget {
 public:
  // Defaults keys of the first-run chain.
  static constexpr std::string_view kOnboardingComplete = "onboardingComplete";
  static constexpr std::string_view kSpeechPromptShown = "speechPermissionPromptShown";
  static constexpr std::string_view kLanguagePromptShown = "languageDownloadPromptShown";
  static constexpr std::string_view kFileVaultSnoozedUntil = "fileVaultPromptSnoozedUntil";
  static constexpr double kFileVaultSnooze = 86400;

  // What the window needs beyond the hooks; empty members take the defaults.
  struct Options {
    // Builds a page; a plain placeholder for pages that come later.
    std::function<QWidget*(AppRouter::Page, QWidget* parent)> makePage;
    std::function<bool(const std::string& workloadId)> offered;
    // Whether the owner still has to be asked about speech recognition.
    std::function<bool()> speechUndetermined;
  };

  // Throws std::invalid_argument when `hooks` has no clock.
  MainWindowView(QWidget* parent, DesktopAppHooks& hooks, defaults::Defaults& settings, Options options = {});
  ~MainWindowView() override;

  void update(const ShellSnapshot& snapshot);
  void selectPage(AppRouter::Page page);
  // The app-wide notices: "tv.openPalette", "tv.toggleSidebar", "tv.showShortcuts",
  // "tv.showAbout", "tv.openFeedback".
  void notice(const QString& name);
  void postToast(const Toast& toast);
  // The window came on screen: the appearance step of the first-run chain.
  void appeared();

  AppRouter::Page page() const { return page_; }
  bool signedIn() const { return signedIn_; }
  SignInView* signInView() const { return signIn_; }
  CommandPalette* palette() const { return palette_; }
  bool paletteOpen() const;
  bool sidebarCollapsed() const;
  ToastHost* toasts() const { return toasts_; }
  Sheet* currentSheet() const { return sheet_; }
  QMessageBox* signOutAlert() const { return signOutAlert_; }
  QWidget* pageWidget() const { return pageWidget_; }
  QAbstractButton* sidebarRow(AppRouter::Page page) const;
  QLabel* footerStatus() const { return footerStatus_; }
  QLabel* footerEmail() const { return footerEmail_; }
  QWidget* accountRow() const { return accountRow_; }
  Dot* footerDot() const { return footerDot_; }
  void onboardingDone(bool allowLanguageDownload);
  // The help page's tour replay: the tour is marked unseen and shows again.
  void replayTour();
  // The first run: the agreement bar, the welcome moment over the window,
  // the page that replaces the window on a machine below the requirement.
  ProviderAgreementBar* agreementBar() const { return agreementBar_; }
  WelcomeMomentView* welcomeMoment() const;
  QWidget* requirementPage() const { return requirement_; }
  // Over everything while the coordinator requires an update.
  RequiredUpdateView* requiredUpdate() const { return requiredUpdate_; }
  bool gateOpen() const;
  // The e-mail verification page over `parent`, unshown.
  Sheet* makeVerifyEmailSheet(QWidget* parent);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  enum class SheetKind { shortcuts, accountSwitch, about, feedback, onboarding, fileVault, speech, language, agreement };
  void buildShell();
  QWidget* buildSidebar();
  void showPage();
  void openPalette();
  void closePalette();
  void confirmSignOut();
  bool wants(SheetKind kind) const;
  void presentNextSheet();
  Sheet* buildSheet(SheetKind kind);
  void sheetClosed(SheetKind kind);
  bool isOffered(const std::string& workload) const;
  void showFirstRun();
  // Closes the sheet that is up without its close action.
  void dropSheet();
  void rootAppeared();

  DesktopAppHooks& hooks_;
  defaults::Defaults& settings_;
  Options options_;
  ShellSnapshot snapshot_;
  bool signedIn_ = false;
  bool seenSnapshot_ = false;
  AppRouter::Page page_ = AppRouter::Page::dashboard;

  QStackedWidget* modes_ = nullptr;
  SignInView* signIn_ = nullptr;
  QWidget* shell_ = nullptr;
  QWidget* sidebar_ = nullptr;
  QWidget* legacyBar_ = nullptr;
  QWidget* pageArea_ = nullptr;
  QWidget* pageWidget_ = nullptr;
  std::array<QAbstractButton*, 6> rows_{};
  Dot* footerDot_ = nullptr;
  QLabel* footerStatus_ = nullptr;
  QLabel* footerEmail_ = nullptr;
  QWidget* accountRow_ = nullptr;
  CommandPalette* palette_ = nullptr;
  ToastHost* toasts_ = nullptr;
  QPointer<QMessageBox> signOutAlert_;

  // Sheet flags (the view's own state).
  bool shortcutsOpen_ = false;
  bool aboutOpen_ = false;
  bool feedbackOpen_ = false;
  bool showFileVaultPrompt_ = false;
  bool showSpeechCatchup_ = false;
  bool showLanguageDownload_ = false;
  bool languageAutoStart_ = false;
  std::optional<std::string> accountSwitchShown_;  // id of the switch whose sheet is up
  std::optional<std::string> answeredSwitch_;     // its answer is on the way to the view model
  QPointer<Sheet> sheet_;
  std::optional<SheetKind> sheetKind_;

  // The first run.
  HardwareRequirement::Verdict hardware_;
  QWidget* requirement_ = nullptr;
  ProviderAgreementBar* agreementBar_ = nullptr;
  QPointer<WelcomeMomentView> welcome_;
  RequiredUpdateView* requiredUpdate_ = nullptr;
  bool welcomeFinished_ = false;
  // The agreement sheet was closed here; its dismissal is on the way to the center.
  bool agreementClosing_ = false;
};

}  // namespace tolvane::ui

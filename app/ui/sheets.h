// The main window's sheets: keyboard shortcuts, About, the first-run prompts
// (disk encryption, speech-to-text, translation languages), the account
// switch and a stand-in for pages' sheets that come later. Each is a
// window-modal dialog over the main window that calls its `onClose` once,
// however it closes (its buttons, Escape, the window's close button).
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QVBoxLayout>

#include <functional>
#include <string>

#include "app/app_shell.h"

namespace tolvane::ui {

class Sheet : public QDialog {
 public:
  Sheet(QWidget* parent, int width, const QString& name);
  QVBoxLayout* body() const { return body_; }
  // Closes the sheet; `onClose` runs once.
  void finish();
  std::function<void()> onClose;

 protected:
  void done(int result) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* body_;
  bool finished_ = false;
};

// Every builder leaves the sheet unshown; the caller opens it.
Sheet* makeShortcutsSheet(QWidget* parent);
struct AboutHooks {
  std::function<void(const std::string& url)> openUrl;
  std::string version;  // "1.4.2 (build 87)"
};
Sheet* makeAboutSheet(QWidget* parent, AboutHooks hooks);
Sheet* makeFileVaultSheet(QWidget* parent, std::function<void()> openSettings);
Sheet* makeSpeechSheet(QWidget* parent, std::function<void(std::function<void()> answered)> requestPermission);
Sheet* makeLanguageSheet(QWidget* parent, bool autoStart);
struct AccountSwitchHooks {
  std::function<void()> keep;
  std::function<void()> switchAccount;
};
Sheet* makeAccountSwitchSheet(QWidget* parent, const ShellAccountSwitch& pending, AccountSwitchHooks hooks);
// A sheet whose content comes with a later version: its title and a Done button.
Sheet* makePlaceholderSheet(QWidget* parent, const QString& title, const QString& line);

// Gives a question box the look of the app's sheets: the panel colour, the
// app's faces, and its buttons in the app's styles (destructive, primary for
// the default, ghost otherwise). Call once its buttons are added.
void styleAlert(QMessageBox& alert);

// The sign-out confirmation of the window and the tray popup, opened at once
// over `parent` (window-modal when `windowModal`); `signOut` runs only when
// the owner confirms. It deletes itself when closed.
QMessageBox* openSignOutAlert(QWidget* parent, bool windowModal, std::function<void()> signOut);

}  // namespace tolvane::ui

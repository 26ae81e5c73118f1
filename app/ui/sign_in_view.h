// What the main window shows while nobody is signed in: e-mail and password,
// the website's sign-up with a one-time hand-off state, and the last error
// (the form's own, passed through the error presenter, else the view model's
// status message as it is).
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/ui/desktop_app.h"

namespace tolvane::ui {

class SignInView : public QWidget {
 public:
  SignInView(QWidget* parent, DesktopAppHooks& hooks);

  // The view model's status message, from the published state.
  void setStatusError(const std::optional<std::string>& statusError);
  // Back to a fresh form (after signing out).
  void reset();

  void signIn();
  void openSignup();

  QLineEdit* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  QPushButton* signInButton() const { return submit_; }
  QPushButton* signUpButton() const { return signUp_; }
  QLabel* errorLabel() const { return errorText_; }
  QWidget* errorRow() const { return errorRow_; }
  // The failure's own text under the sentence (the server and the cause), selectable.
  QLabel* errorDetailLabel() const { return errorDetail_; }
  QLabel* signupNote() const { return note_; }
  bool isLoading() const { return loading_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void addErrorLines(QWidget* column, QVBoxLayout* form);
  void refreshForm();
  void signInFinished(std::optional<std::string> failure);

  DesktopAppHooks& hooks_;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* submit_ = nullptr;
  QPushButton* signUp_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* errorText_ = nullptr;
  QLabel* errorDetail_ = nullptr;
  QLabel* note_ = nullptr;
  bool loading_ = false;
  bool openedSignup_ = false;
  std::optional<std::string> errorMessage_;
  std::optional<std::string> errorDetailText_;
  std::optional<std::string> statusError_;
};

}  // namespace tolvane::ui

// The provider agreement's bar across the top of the main window while an
// agreement is open, and its review sheet: the terms, a checkbox, accept;
// after acceptance a confirmation. Both draw the center's published state
// (app/ui/provider_agreement_center.h) and keep no copy of it; their actions
// go to the center through the hooks.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "app/ui/provider_agreement_center.h"
#include "app/ui/sheets.h"

namespace tolvane::ui {

class ProviderAgreementBar : public QWidget {
 public:
  ProviderAgreementBar(QWidget* parent, std::function<void()> review);
  // Hidden without a pending agreement.
  void draw(const ProviderAgreementState& state);
  QLabel* message() const { return message_; }
  QPushButton* reviewButton() const { return review_; }

  static std::string text(const ProviderAgreementState& state);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* message_;
  QPushButton* review_;
};

class ProviderAgreementSheet : public Sheet {
 public:
  struct Hooks {
    std::function<void()> accept;
    std::function<void()> openFullText;
  };
  ProviderAgreementSheet(QWidget* parent, Hooks hooks);
  // Redraws from the center's state: the confirmation once accepted, else
  // the review while a prompt is pending.
  void draw(const ProviderAgreementState& state);

  QCheckBox* agreeBox() const { return agree_; }
  QPushButton* acceptButton() const { return accept_; }
  QPushButton* laterButton() const { return later_; }
  QPushButton* doneButton() const { return done_; }
  QPushButton* fullTextButton() const { return fullText_; }
  QLabel* title() const { return title_; }
  QLabel* errorLabel() const { return error_; }
  QLabel* heldNotice() const { return held_; }
  bool confirming() const { return confirmation_->isVisibleTo(this); }

  static std::string titleText(const ProviderAgreementState& state);

 protected:
  // The keyboard starts on the checkbox, the one thing to do first.
  void showEvent(QShowEvent* event) override;

 private:
  void drawAcceptButton();

  Hooks hooks_;
  ProviderAgreementState state_;
  QWidget* review_ = nullptr;
  QWidget* confirmation_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* intro_ = nullptr;
  QLabel* held_ = nullptr;
  QPushButton* fullText_ = nullptr;
  QCheckBox* agree_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* accept_ = nullptr;
  QLabel* confirmText_ = nullptr;
  QPushButton* done_ = nullptr;
};

}  // namespace tolvane::ui

// The first run's views: the onboarding steps (a sheet of four steps with the
// permission switches on the last), the e-mail verification page, the
// welcome moment laid over the window, and the page that replaces the
// window on a machine that falls short of the hardware requirement. Their
// rules are in app/ui/first_run_model.h.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/ui/first_run_model.h"
#include "app/ui/sheets.h"

namespace tolvane::ui {

class OnboardingSheet : public Sheet {
 public:
  struct Hooks {
    std::function<bool(std::string_view workload)> offered;
    std::function<void()> requestNotifications;
    std::function<void()> requestSpeech;
    std::function<void()> markSpeechPromptShown;
    // Called once, when the owner finishes or skips.
    std::function<void(bool wantsLanguageDownload)> onDone;
  };
  OnboardingSheet(QWidget* parent, Hooks hooks);

  int slide() const { return slide_; }
  QLabel* counter() const { return counter_; }
  QLabel* title() const { return title_; }
  QLabel* bodyText() const { return body_; }
  QPushButton* nextButton() const { return next_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* skipButton() const { return skip_; }
  QCheckBox* notifySwitch() const { return notify_; }
  QCheckBox* speechSwitch() const { return speech_; }
  QCheckBox* languageSwitch() const { return language_; }

  // Escape does what "Skip" does.
  void reject() override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void drawStep();
  void finishOnboarding();

  Hooks hooks_;
  int slide_ = 0;
  bool finished_ = false;
  QLabel* counter_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QWidget* switches_ = nullptr;
  QCheckBox* notify_ = nullptr;
  QCheckBox* speech_ = nullptr;
  QCheckBox* language_ = nullptr;
  QPushButton* skip_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;
};

class VerifyEmailSheet : public Sheet {
 public:
  using Done = std::function<void(std::optional<std::string> failure)>;
  struct Hooks {
    // `done` may run on another thread; the sheet hands it to its own.
    std::function<void(std::string code, Done done)> verify;
    std::function<void(Done done)> resend;
    // Asks whether the address was verified elsewhere; the answer comes
    // with the published state (`verified()`).
    std::function<void()> checkVerified;
    // Raw failure text -> the owner's sentence.
    std::function<std::string(const std::string&)> present;
  };
  VerifyEmailSheet(QWidget* parent, std::optional<std::string> email, Hooks hooks);

  // The address is verified (here or elsewhere): the page has done its work.
  void verified();

  QLineEdit* codeField() const { return code_; }
  QPushButton* verifyButton() const { return verify_; }
  QPushButton* resendButton() const { return resend_; }
  QPushButton* laterButton() const { return later_; }
  QLabel* errorLabel() const { return errorText_; }
  QWidget* errorBanner() const { return errorBanner_; }
  QLabel* resentLabel() const { return resentText_; }
  QWidget* resentBanner() const { return resentBanner_; }
  QLabel* explainer() const { return explainer_; }
  QTimer* verifiedCheck() { return &check_; }
  bool isSubmitting() const { return submitting_; }
  bool isResending() const { return resending_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void submit();
  void resend();
  void filterCode();
  void drawButtons();
  void showError(const std::optional<std::string>& failure);
  void checkVerified();

  Hooks hooks_;
  bool submitting_ = false;
  bool resending_ = false;
  bool leftPage_ = false;
  QLabel* explainer_ = nullptr;
  QLineEdit* code_ = nullptr;
  QPushButton* verify_ = nullptr;
  QWidget* errorBanner_ = nullptr;
  QLabel* errorText_ = nullptr;
  QWidget* resentBanner_ = nullptr;
  QLabel* resentText_ = nullptr;
  QPushButton* resend_ = nullptr;
  QPushButton* later_ = nullptr;
  QTimer check_;
};

// Laid over the whole window: the brand mark grows in, the wordmark and the
// greeting fade in, a sprinkle of dots, then it fades and calls `onFinish`
// once. A click or any key cuts it short.
class WelcomeMomentView : public QWidget {
 public:
  WelcomeMomentView(QWidget* parent, std::function<void()> onFinish);
  // Starts the sequence (once).
  void start();
  bool finished() const { return didFinish_; }
  bool particlesActive() const { return particlesActive_; }
  const std::vector<WelcomeMoment::Particle>& particles() const { return particles_; }
  double canvasOpacity() const { return canvasOpacity_; }
  double greetingOpacity() const { return greetingOpacity_; }
  void finish();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void apply(WelcomeMoment::Change change, std::chrono::milliseconds animation);
  void animate(double* field, double target, std::chrono::milliseconds duration, bool easeIn = false);

  std::function<void()> onFinish_;
  bool started_ = false;
  bool didFinish_ = false;
  bool exiting_ = false;
  bool particlesActive_ = false;
  double canvasOpacity_ = 0;
  double reveal_[4] = {0, 0, 0, 0};
  double wordmarkOpacity_ = 0;
  double greetingOpacity_ = 0;
  double columnOpacity_ = 1;
  double particleOpacity_ = 0;
  std::vector<WelcomeMoment::Particle> particles_;
};

// The whole window on a machine that falls short: no controls.
class HardwareRequirementPage : public QWidget {
 public:
  HardwareRequirementPage(QWidget* parent, const HardwareRequirement::Verdict& verdict);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tolvane::ui

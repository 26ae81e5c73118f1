/*
 * Draws the first run: the onboarding steps, the e-mail verification page, the welcome moment and
 * the hardware requirement page. The rules come from the model's functions and constants; the
 * widgets hold the current step, the running requests and the opacities, and redraw from them. The
 * two sheets reach the rest of the app through their hooks, and replies to a verification or
 * resend are queued back to the widget's thread before they touch a member. Onboarding and the
 * welcome moment can each be ended in several ways, so both pass through one ending function with
 * a flag that lets it run once. The requirement page is built once from a verdict and has no
 * controls.
 */
#include "app/ui/first_run_views.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/ui/theme.h"

namespace tolvane::ui {

namespace {

// For text that may be longer than one line in the fixed widths used here; the label then grows
// downwards instead of being cut or widening its column.
QLabel* wrapped(const QString& text, TV::Face face, double size, TV::Weight weight, const TV::Color& tint,
                QWidget* parent) {
  auto* label = textLabel(text, face, size, weight, tint, parent);
  label->setWordWrap(true);
  return label;
}

// A switch row of the last onboarding step: the title over its caption.
QCheckBox* switchRow(QVBoxLayout* column, const Onboarding::Switch& shown, const QString& name, QWidget* parent) {
  // Created without a parent: addLayout below hands the row to the column, which then owns it. The
  // labels and the checkbox belong to `parent`, so hiding that widget hides the whole row.
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(textLabel(qtText(shown.title), TV::Face::text, 13, TV::Weight::medium, TV::text, parent));
  texts->addWidget(textLabel(qtText(shown.caption), TV::Face::text, 11, TV::Weight::regular, TV::text3, parent));
  row->addLayout(texts, 1);
  auto* toggle = new QCheckBox(parent);
  toggle->setObjectName(name);
  // The checkbox has no text of its own, as the title is a separate label, so a screen reader
  // would otherwise find it nameless.
  toggle->setAccessibleName(qtText(shown.title));
  toggle->setChecked(true);
  // Drawn as a switch: a rounded track with its knob, blue with the knob on
  // the right while on.
  toggle->setStyleSheet(QStringLiteral("QCheckBox::indicator { width: 30px; height: 16px; "
                                       "image: url(:/tolvane/icons/switch-off.svg); } "
                                       "QCheckBox::indicator:checked { image: url(:/tolvane/icons/switch-on.svg); }"));
  row->addWidget(toggle, 0, Qt::AlignVCenter);
  column->addLayout(row);
  return toggle;
}

// Hands a reply from the model's thread to the widget's, if it still exists.
template <class Widget, class Action>
void onWidgetThread(Widget* widget, Action action) {
  // The call is queued even when the reply arrives on the widget's own thread. The action
  // therefore runs after the hook has returned, not in the middle of submit or resend.
  QMetaObject::invokeMethod(
      widget, [guard = QPointer<Widget>(widget), action = std::move(action)]() mutable {
        // Tested when the queued call runs, not when it is posted, because the page may have been
        // closed and deleted in between.
        if (guard) action(*guard);
      },
      Qt::QueuedConnection);
}

}  // namespace

// ---- Onboarding.

OnboardingSheet::OnboardingSheet(QWidget* parent, Hooks hooks)
    : Sheet(parent, 520, QStringLiteral("onboardingSheet")), hooks_(std::move(hooks)) {
  // Fixed, so the window keeps its size while the steps change between short and long texts.
  setFixedSize(520, 480);
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);

  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(32, 28, 32, 0);
  column->setSpacing(18);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(new NetworkLogo(32, NetworkLogo::Mode::colored, content));
  header->addWidget(wordmark(18, content));
  header->addStretch(1);
  counter_ = textLabel(QString(), TV::Face::mono, 11, TV::Weight::regular, TV::text3, content);
  counter_->setObjectName(QStringLiteral("onboardingCounter"));
  header->addWidget(counter_);
  column->addLayout(header);
  column->addSpacing(8);
  // This stretch and the one after the switches share the free height, which keeps the text block
  // centred between header and footer.
  column->addStretch(1);
  title_ = wrapped(QString(), TV::Face::text, 28, TV::Weight::medium, TV::text, content);
  title_->setObjectName(QStringLiteral("onboardingTitle"));
  column->addWidget(title_);
  body_ = wrapped(QString(), TV::Face::text, 14, TV::Weight::regular, TV::text2, content);
  body_->setObjectName(QStringLiteral("onboardingBody"));
  column->addWidget(body_);

  // The switches share one container so that drawStep can show or hide them together.
  switches_ = new QWidget(content);
  auto* switchColumn = new QVBoxLayout(switches_);
  switchColumn->setContentsMargins(0, 8, 0, 0);
  switchColumn->setSpacing(4);
  // A hook that was not set counts as "not offered".
  const auto offered = [this](std::string_view id) { return hooks_.offered && hooks_.offered(id); };
  notify_ = switchRow(switchColumn, Onboarding::kNotifySwitch, QStringLiteral("notifySwitch"), switches_);
  // When the workload is not offered no row is built, so finishOnboarding has to test the pointer
  // before it reads the switch.
  if (offered(Onboarding::kSpeechWorkload)) {
    speech_ = switchRow(switchColumn, Onboarding::kSpeechSwitch, QStringLiteral("speechSwitch"), switches_);
  }
  if (offered(Onboarding::kTranslateWorkload)) {
    language_ = switchRow(switchColumn, Onboarding::kLanguageSwitch, QStringLiteral("languageSwitch"), switches_);
  }
  column->addWidget(switches_);
  column->addSpacing(8);
  column->addStretch(1);
  body()->addWidget(content, 1);

  auto* footer = new QWidget(this);
  footer->setObjectName(QStringLiteral("onboardingFooter"));
  footer->setAttribute(Qt::WA_StyledBackground);
  // The selector names the footer itself; a bare rule would also put the background and the top
  // border on the buttons inside it.
  footer->setStyleSheet(QStringLiteral("#onboardingFooter { background: %1; border-top: 1px solid %2; }")
                            .arg(css(TV::panel), css(TV::line)));
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(20, 20, 20, 20);
  skip_ = button(QStringLiteral("Skip"), ButtonStyle::plain, footer);
  skip_->setObjectName(QStringLiteral("onboardingSkip"));
  skip_->setFont(ui::font(TV::Face::text, 12, TV::Weight::medium));
  connect(skip_, &QPushButton::clicked, this, [this] { finishOnboarding(); });
  row->addWidget(skip_);
  row->addStretch(1);
  back_ = button(QStringLiteral("Back"), ButtonStyle::ghost, footer);
  back_->setObjectName(QStringLiteral("onboardingBack"));
  connect(back_, &QPushButton::clicked, this, [this] {
    // Back is hidden on the first step; the test also keeps the index from going below zero, which
    // drawStep would use unchecked.
    if (slide_ > 0) --slide_;
    drawStep();
  });
  row->addWidget(back_);
  next_ = button(QStringLiteral("Next"), ButtonStyle::primary, footer);
  next_->setObjectName(QStringLiteral("onboardingNext"));
  next_->setMinimumWidth(120);
  next_->setDefault(true);
  connect(next_, &QPushButton::clicked, this, [this] {
    // With four steps the last index is 3: a click at 2 moves to 3 and relabels the button, and
    // the next click ends onboarding. The index therefore cannot pass the end of kSteps.
    if (slide_ == static_cast<int>(Onboarding::kSteps.size()) - 1) {
      finishOnboarding();
      return;
    }
    ++slide_;
    drawStep();
  });
  row->addWidget(next_);
  body()->addWidget(footer);
  // The labels were created empty and the switches visible; this first draw fills in step one and
  // hides what belongs to later steps.
  drawStep();
}

// Derives everything that depends on the step from `slide_`, so each change of it must be followed
// by this call. `slide_` must lie within kSteps.
void OnboardingSheet::drawStep() {
  const auto& step = Onboarding::kSteps[static_cast<std::size_t>(slide_)];
  const bool last = slide_ == static_cast<int>(Onboarding::kSteps.size()) - 1;
  counter_->setText(qtText(Onboarding::counter(slide_)));
  title_->setText(qtText(step.title));
  body_->setText(qtText(step.body));
  switches_->setVisible(last);
  back_->setVisible(slide_ > 0);
  next_->setText(last ? QStringLiteral("Get started") : QStringLiteral("Next"));
}

// Dismissing the sheet counts as Skip. It takes the same path, so the owner still hears through
// `onDone` that onboarding ended.
void OnboardingSheet::reject() { finishOnboarding(); }

// Common end for Skip, "Get started" and reject. It collects the step and the switches, lets
// Onboarding::finish decide, and then calls the hooks that result asks for.
void OnboardingSheet::finishOnboarding() {
  if (finished_) return;
  // Set before the hooks run, so a hook that leads back here, for instance by closing the sheet,
  // finds the work already claimed.
  finished_ = true;
  // Asked again at the end, so the answer can differ from the one that decided which rows were
  // built. A workload offered only now has no switch, and its choice below reads as off.
  const auto offered = [this](std::string_view id) { return hooks_.offered && hooks_.offered(id); };
  Onboarding::Choices choices;
  choices.slide = slide_;
  choices.allowNotifications = notify_->isChecked();
  choices.allowSpeechRecognition = speech_ && speech_->isChecked();
  choices.allowLanguageDownload = language_ && language_->isChecked();
  choices.offersSpeech = offered(Onboarding::kSpeechWorkload);
  choices.offersTranslation = offered(Onboarding::kTranslateWorkload);
  const Onboarding::Finish done = Onboarding::finish(choices);
  // The requests start first; `onDone` does not wait for their answers.
  if (done.requestNotifications && hooks_.requestNotifications) hooks_.requestNotifications();
  if (done.requestSpeech && hooks_.requestSpeech) hooks_.requestSpeech();
  // Separate from the request: with speech offered but switched off on the last step, nothing is
  // requested and the prompt is still marked as shown.
  if (done.markSpeechPromptShown && hooks_.markSpeechPromptShown) hooks_.markSpeechPromptShown();
  // Called whatever the choices were; the Boolean only says whether languages should be
  // downloaded.
  if (hooks_.onDone) hooks_.onDone(done.wantsLanguageDownload);
  finish();
}

void OnboardingSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(TV::bg));
}

// ---- E-mail verification.

VerifyEmailSheet::VerifyEmailSheet(QWidget* parent, std::optional<std::string> email, Hooks hooks)
    : Sheet(parent, 440, QStringLiteral("verifyEmailSheet")), hooks_(std::move(hooks)) {
  setFixedSize(440, 440);
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(18, 18, 18, 18);
  header->setSpacing(12);
  header->addWidget(new NetworkLogo(24, NetworkLogo::Mode::colored, this));
  header->addWidget(textLabel(QStringLiteral("Verify your email"), TV::Face::text, 15, TV::Weight::medium, TV::text, this));
  header->addStretch(1);
  later_ = button(QStringLiteral("Later"), ButtonStyle::ghost, this);
  later_->setObjectName(QStringLiteral("verifyLater"));
  // Qt makes push buttons in a dialog auto-default, which would let Enter in the code field press
  // one of them. It is turned off on all three buttons of this page.
  later_->setAutoDefault(false);
  connect(later_, &QPushButton::clicked, this, &Sheet::finish);
  header->addWidget(later_);
  body()->addLayout(header);
  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(css(TV::line)));
  body()->addWidget(divider);

  // The page has a fixed height, so the part below the header scrolls when a long message or a
  // banner needs more room.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);

  auto* explain = new QVBoxLayout;
  explain->setSpacing(6);
  explain->addWidget(eyebrow(QStringLiteral("CHECK YOUR INBOX"), TV::text3, content));
  explainer_ = wrapped(qtText(VerifyEmail::explainer(email)), TV::Face::text, 13, TV::Weight::regular, TV::text2, content);
  explainer_->setObjectName(QStringLiteral("verifyExplainer"));
  explain->addWidget(explainer_);
  column->addLayout(explain);

  auto* field = new QVBoxLayout;
  field->setSpacing(6);
  field->addWidget(eyebrow(QStringLiteral("VERIFICATION CODE"), TV::text3, content));
  code_ = new QLineEdit(content);
  code_->setObjectName(QStringLiteral("verifyCode"));
  code_->setPlaceholderText(QStringLiteral("000000"));
  code_->setFont(ui::font(TV::Face::mono, 24, TV::Weight::medium));
  code_->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; "
                                      "padding: 12px 14px; }")
                           .arg(css(TV::text), css(TV::panel2), css(TV::line)));
  // textChanged also fires for pasted text and for setText, so input reaches the filter however it
  // was entered.
  connect(code_, &QLineEdit::textChanged, this, [this] { filterCode(); });
  field->addWidget(code_);
  column->addLayout(field);

  verify_ = button(QStringLiteral("Verify email"), ButtonStyle::primary, content);
  verify_->setObjectName(QStringLiteral("verifySubmit"));
  verify_->setAutoDefault(false);
  connect(verify_, &QPushButton::clicked, this, [this] { submit(); });
  column->addWidget(verify_);

  // Builds a hidden message box and gives back two widgets: the box as the result and its label
  // through the `text` reference. The member pointer passed in is set by the call, and later code
  // fills the label and shows the box.
  const auto banner = [content](const char* symbolName, const TV::Color& tint, QLabel*& text, const QString& name) {
    auto* box = new QWidget(content);
    box->setObjectName(name);
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 8px; }")
                           .arg(name, css(TV::withAlpha(tint, 0.08))));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    row->addWidget(symbolLabel(symbolName, tint, 12, box), 0, Qt::AlignTop);
    text = wrapped(QString(), TV::Face::text, 12, TV::Weight::regular, tint, box);
    row->addWidget(text, 1);
    box->hide();
    return box;
  };
  errorBanner_ = banner("exclamation", TV::negative, errorText_, QStringLiteral("verifyError"));
  column->addWidget(errorBanner_);
  resentBanner_ = banner("checkmark-seal", TV::positive, resentText_, QStringLiteral("verifyResent"));
  column->addWidget(resentBanner_);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  footer->addWidget(textLabel(QStringLiteral("Didn't get the email?"), TV::Face::text, 12, TV::Weight::regular, TV::text3,
                              content));
  resend_ = button(QStringLiteral("Resend code"), ButtonStyle::plain, content);
  resend_->setObjectName(QStringLiteral("verifyResend"));
  resend_->setAutoDefault(false);
  resend_->setFont(ui::font(TV::Face::text, 12, TV::Weight::medium));
  // Recolours the link by swapping one colour string in the style that button() made. If that
  // style stopped using text2, the replacement would find nothing and the button would keep its
  // ordinary colour.
  resend_->setStyleSheet(resend_->styleSheet().replace(css(TV::text2), css(TV::blue)));
  connect(resend_, &QPushButton::clicked, this, [this] { resend(); });
  footer->addWidget(resend_);
  footer->addStretch(1);
  column->addLayout(footer);
  column->addStretch(1);
  scroll->setWidget(content);
  body()->addWidget(scroll, 1);

  // A verification made elsewhere (the e-mail's link) shows while the page is open.
  check_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(VerifyEmail::kVerifiedCheckInterval));
  connect(&check_, &QTimer::timeout, this, [this] { checkVerified(); });
  check_.start();
  // The field is still empty, so this first draw disables "Verify email".
  drawButtons();
}

// Watches the window gain and lose activation. Coming back triggers a check at once, so the user
// need not wait up to ten seconds for the timer.
void VerifyEmailSheet::changeEvent(QEvent* event) {
  Sheet::changeEvent(event);
  if (event->type() != QEvent::ActivationChange) return;
  // Back from the browser or the mail app (not the page's own opening): ask at once.
  if (!isActiveWindow()) {
    // Leaving arms the check and returning uses it up. The activation that comes with opening
    // finds the flag clear and asks nothing.
    leftPage_ = true;
  } else if (leftPage_) {
    leftPage_ = false;
    checkVerified();
  }
}

// Shared by the timer and the return to the window. A check that falls into a running request is
// dropped, not postponed; the next timer tick or return tries again.
void VerifyEmailSheet::checkVerified() {
  // Not beside the page's own requests: a check renews the session's token.
  if (submitting_ || resending_ || !hooks_.checkVerified) return;
  // No callback is passed, so this call does not itself change the page. A verified address closes
  // it through verified().
  hooks_.checkVerified();
}

void VerifyEmailSheet::verified() {
  // Stopped first, so that no further check goes out while the page closes.
  check_.stop();
  finish();
}

// Cleans the field after each change and then updates the buttons. Pasting "12ab-34" leaves
// "1234", which is two digits short, so the verify button stays disabled.
void VerifyEmailSheet::filterCode() {
  const std::string typed = code_->text().toStdString();
  const std::string kept = VerifyEmail::filterCode(typed);
  // Written back only when something was removed. setText moves the cursor to the end, which would
  // disturb someone editing in the middle of a valid code.
  if (kept != typed) {
    // Without the blocker, setText would emit textChanged and enter this function again from
    // within itself.
    const QSignalBlocker block(code_);
    code_->setText(QString::fromStdString(kept));
  }
  drawButtons();
}

// Derives both buttons from the field and the two request flags. Code that changes a flag has to
// call this, or the buttons show the old state.
void VerifyEmailSheet::drawButtons() {
  // Counts code points, so six two-byte digits are ready at twelve bytes. The filter has already
  // cut longer input to six, which makes an exact comparison enough.
  const bool ready = VerifyEmail::codeLength(code_->text().toStdString()) == VerifyEmail::kCodeLength && !submitting_;
  verify_->setEnabled(ready);
  verify_->setText(submitting_ ? QString::fromUtf8("Verifying\xE2\x80\xA6") : QStringLiteral("Verify email"));
  resend_->setEnabled(!resending_);
  resend_->setText(resending_ ? QString::fromUtf8("Sending\xE2\x80\xA6") : QStringLiteral("Resend code"));
}

void VerifyEmailSheet::showError(const std::optional<std::string>& failure) {
  // An empty failure hides the banner and leaves the old text in the hidden label.
  errorBanner_->setVisible(failure.has_value());
  // `present` turns the failure into wording for the user; without that hook the raw text is
  // shown.
  if (failure) errorText_->setText(qtText(hooks_.present ? hooks_.present(*failure) : *failure));
}

// Repeats the button's own condition, so a call that arrives by another way or during a running
// request does nothing.
void VerifyEmailSheet::submit() {
  if (submitting_ || VerifyEmail::codeLength(code_->text().toStdString()) != VerifyEmail::kCodeLength) return;
  // Both banners describe an earlier attempt and would be misleading beside the new one.
  errorBanner_->hide();
  resentBanner_->hide();
  // Set before the hook is called: from here on a second submit returns early and checkVerified
  // holds back.
  submitting_ = true;
  drawButtons();
  if (!hooks_.verify) return;
  // The reply carries a failure text, or nothing on success. The members are changed inside the
  // queued action and not in the callback, which may run on another thread.
  hooks_.verify(code_->text().toStdString(), [this](std::optional<std::string> failure) {
    onWidgetThread(this, [failure](VerifyEmailSheet& sheet) {
      sheet.submitting_ = false;
      if (!failure) {
        // The page is closing, so the buttons are not redrawn on this path.
        sheet.verified();
        return;
      }
      sheet.showError(failure);
      // The code was left in the field, so it still counts six and the verify button becomes
      // usable again for a correction.
      sheet.drawButtons();
    });
  });
}

// Has a flag of its own, apart from submitting_: a resend disables its own button and leaves the
// verify button as it is.
void VerifyEmailSheet::resend() {
  if (resending_) return;
  errorBanner_->hide();
  resentBanner_->hide();
  resending_ = true;
  drawButtons();
  if (!hooks_.resend) return;
  hooks_.resend([this](std::optional<std::string> failure) {
    onWidgetThread(this, [failure](VerifyEmailSheet& sheet) {
      sheet.resending_ = false;
      // A failure uses the same error banner as a wrong code; success fills and shows the other
      // one. Both were hidden when the request began, so one of them at most is set here.
      if (failure) {
        sheet.showError(failure);
      } else {
        sheet.resentText_->setText(qtText(VerifyEmail::kResent));
        sheet.resentBanner_->show();
      }
      sheet.drawButtons();
    });
  });
}

void VerifyEmailSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(TV::bg));
}

// ---- The welcome moment.

WelcomeMomentView::WelcomeMomentView(QWidget* parent, std::function<void()> onFinish)
    : QWidget(parent), onFinish_(std::move(onFinish)) {
  setObjectName(QStringLiteral("welcomeMoment"));
  // Needed for keyPressEvent: start() asks for the focus, and keys then reach this view instead of
  // the form beneath it.
  setFocusPolicy(Qt::StrongFocus);
  // The greeting is painted, not held in a label, so the accessible name is what makes it
  // available to a screen reader.
  setAccessibleName(qtText(WelcomeMoment::kGreeting));
}

// Moves one opacity to its target and repaints at each change. `field` must point to a member of
// this view, because the animation goes on writing to it long after this call has returned.
void WelcomeMomentView::animate(double* field, double target, std::chrono::milliseconds duration, bool easeIn) {
  if (duration.count() <= 0) {
    *field = target;
    update();
    return;
  }
  auto* animation = new QVariantAnimation(this);
  // Starts from the present value, so a fade-out begun while the canvas is at 0.4 runs from 0.4 to
  // 0 without a jump.
  animation->setStartValue(*field);
  animation->setEndValue(target);
  animation->setDuration(static_cast<int>(duration.count()));
  // Exits start slowly and speed up; entrances start fast and settle.
  animation->setEasingCurve(easeIn ? QEasingCurve::InQuad : QEasingCurve::OutQuad);
  connect(animation, &QVariantAnimation::valueChanged, this, [this, field](const QVariant& value) {
    *field = value.toDouble();
    update();
  });
  // The animation deletes itself when done; being a child of the view, it also goes if the view is
  // destroyed earlier.
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Turns one beat of the sequence into a change of the painted state. The four reveals have a value
// each, and paintEvent averages them, so each contributes a quarter of the mark's growth.
void WelcomeMomentView::apply(WelcomeMoment::Change change, std::chrono::milliseconds duration) {
  using WelcomeMoment::Change;
  switch (change) {
    case Change::canvas: animate(&canvasOpacity_, 1, duration); break;
    case Change::revealTop: animate(&reveal_[0], 1, duration); break;
    case Change::revealLeft: animate(&reveal_[1], 1, duration); break;
    case Change::revealRight: animate(&reveal_[2], 1, duration); break;
    case Change::revealCore: animate(&reveal_[3], 1, duration); break;
    case Change::wordmark: animate(&wordmarkOpacity_, 1, duration); break;
    case Change::greeting: animate(&greetingOpacity_, 1, duration); break;
    case Change::particles: {
      if (!particlesActive_) {
        // A new set of dots each time the moment shows.
        std::mt19937 random(std::random_device{}());
        particles_ = WelcomeMoment::seed(random);
      }
      particlesActive_ = true;
      animate(&particleOpacity_, 1, duration);
      break;
    }
    // The beat's own duration is zero and not used; finish() brings its own fade time.
    case Change::finish: finish(); break;
  }
}

void WelcomeMomentView::start() {
  // A second call would schedule the whole sequence again on top of the first.
  if (started_) return;
  started_ = true;
  setFocus();
  // The sequence keeps its schedule after a skip; its own finish then does nothing.
  for (const auto& beat : WelcomeMoment::kSequence) {
    // All timers are set at once and counted from now, not chained, so a late beat does not delay
    // those after it. The wordmark, for example, is due at 1400 ms whatever happened before.
    // Passing `this` as context drops the pending ones when the view is destroyed.
    QTimer::singleShot(WelcomeMoment::startOf(beat.change), this,
                       [this, beat] { apply(beat.change, beat.animation); });
  }
}

// Reached by a click, a key or the last beat, whichever comes first; the flag turns the later ones
// into no-ops, so `onFinish_` is called once at most.
void WelcomeMomentView::finish() {
  if (didFinish_) return;
  didFinish_ = true;
  exiting_ = true;
  animate(&columnOpacity_, 0, WelcomeMoment::kFadeOut, /*easeIn=*/true);
  animate(&canvasOpacity_, 0, WelcomeMoment::kFadeOut, /*easeIn=*/true);
  // The wait is 360 ms against a fade of 350, so the owner is told after the fade should be over
  // and can remove the view without cutting it off.
  QTimer::singleShot(WelcomeMoment::kFinishDelay, this, [this] {
    if (onFinish_) onFinish_();
  });
}

void WelcomeMomentView::mousePressEvent(QMouseEvent* event) {
  // Accepted, so the click that ends the moment is not passed on to the parent widget.
  event->accept();
  finish();
}

void WelcomeMomentView::keyPressEvent(QKeyEvent* event) {
  event->accept();  // handled: it goes no further
  finish();
}

// Paints back to front: background, glow, dots, then the centre column. setOpacity replaces the
// previous value and does not multiply with it, so each layer has to set its own before drawing.
void WelcomeMomentView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = rect().center();
  painter.setOpacity(canvasOpacity_);
  painter.fillRect(rect(), color(TV::bg));
  QRadialGradient glow(centre, 280);
  glow.setColorAt(0, color(TV::withAlpha(TV::blue, 0.10)));
  glow.setColorAt(1, Qt::transparent);
  painter.setOpacity(canvasOpacity_ * 0.9);
  painter.fillRect(rect(), glow);

  if (particlesActive_) {
    // The order must match Particle::paletteIndex, which is used as an index without a check; a
    // new colour needs a change here and in the seeding.
    const TV::Color palette[4] = {TV::blue, TV::silver1, TV::withAlpha(TV::blue, 0.85), TV::silver2};
    painter.setPen(Qt::NoPen);
    for (const auto& p : particles_) {
      // The shared fade is scaled by each dot's own peak: halfway through, a dot with a peak of
      // 0.8 is drawn at 0.4.
      painter.setOpacity(particleOpacity_ * p.peakAlpha);
      painter.setBrush(color(palette[p.paletteIndex]));
      painter.drawEllipse(centre + QPointF(p.xOffset, p.yOffset), p.radius, p.radius);
    }
  }

  // The centre column: the mark grows in over its four reveals, then the
  // wordmark and the greeting.
  const double reveal = (reveal_[0] + reveal_[1] + reveal_[2] + reveal_[3]) / 4.0;
  // Grows from 98.4 at reveal 0 to 120 at reveal 1. With one of the four parts done, reveal is
  // 0.25 and the size 120 x 0.865 = 103.8.
  const double markSize = 120 * (0.82 + 0.18 * reveal);
  // Mark 120, gap 22, wordmark 44, gap 22, greeting 20: 228 in all, so the column starts 114 above
  // the centre. It counts the full mark size, which keeps the text still while the mark grows.
  // These numbers return in the rectangles below and must be changed together.
  const double columnTop = centre.y() - (120 + 22 + 44 + 22 + 20) / 2.0;
  painter.setOpacity(columnOpacity_ * reveal);
  const QPixmap mark = brandMark(static_cast<int>(markSize), std::nullopt, devicePixelRatioF());
  // Centres the mark in its 120-high slot: at 98.4 it sits 10.8 below the column's top, so it
  // grows evenly from its middle.
  painter.drawPixmap(QPointF(centre.x() - markSize / 2, columnTop + (120 - markSize) / 2), mark);
  painter.setOpacity(columnOpacity_ * wordmarkOpacity_);
  painter.setPen(color(TV::text));
  painter.setFont(ui::font(TV::Face::text, 40, TV::Weight::thin));
  painter.drawText(QRectF(0, columnTop + 120 + 22, width(), 44), Qt::AlignCenter, QStringLiteral("Tolvane"));
  painter.setOpacity(columnOpacity_ * greetingOpacity_);
  painter.setPen(color(TV::text2));
  painter.setFont(ui::font(TV::Face::text, 14));
  painter.drawText(QRectF(0, columnTop + 120 + 22 + 44 + 22, width(), 20), Qt::AlignCenter,
                   qtText(WelcomeMoment::kGreeting));
}

// ---- The hardware requirement page.

HardwareRequirementPage::HardwareRequirementPage(QWidget* parent, const HardwareRequirement::Verdict& verdict)
    : QWidget(parent) {
  setObjectName(QStringLiteral("hardwareRequirement"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(48, 48, 48, 48);
  column->setSpacing(18);
  // Paired with the stretch after the footnote to keep the page centred vertically.
  column->addStretch(1);
  column->addWidget(symbolLabel("exclamation", TV::warning, 34, this), 0, Qt::AlignHCenter);
  column->addWidget(textLabel(qtText(HardwareRequirement::kTitle), TV::Face::text, 22, TV::Weight::medium, TV::text, this),
                    0, Qt::AlignHCenter);
  auto* body = wrapped(qtText(HardwareRequirement::kBody), TV::Face::text, 13, TV::Weight::regular, TV::text2, this);
  body->setAlignment(Qt::AlignHCenter);
  // Added with an alignment, the label is not stretched to the column's width, so a fixed width
  // decides where its lines wrap.
  body->setFixedWidth(420);
  column->addWidget(body, 0, Qt::AlignHCenter);
  auto* box = new Card(this, 0, TV::panel, 8);
  box->setObjectName(QStringLiteral("thisComputer"));
  // Relies on Card laying out its content vertically; the cast is unchecked, so a different layout
  // type there would have to be followed here.
  auto* boxColumn = static_cast<QVBoxLayout*>(box->contentLayout());
  boxColumn->setContentsMargins(22, 12, 22, 12);
  boxColumn->setSpacing(6);
  boxColumn->addWidget(textLabel(QStringLiteral("THIS COMPUTER"), TV::Face::text, 10, TV::Weight::medium, TV::text4, box), 0,
                       Qt::AlignHCenter);
  boxColumn->addWidget(textLabel(qtText(verdict.description), TV::Face::mono, 12, TV::Weight::regular, TV::text3, box), 0,
                       Qt::AlignHCenter);
  // One line for each unmet point, all under the same object name. With an empty list the card
  // shows the description alone.
  for (const auto& problem : verdict.problems) {
    auto* line = textLabel(qtText(problem), TV::Face::text, 12, TV::Weight::regular, TV::warning, box);
    line->setObjectName(QStringLiteral("requirementProblem"));
    boxColumn->addWidget(line, 0, Qt::AlignHCenter);
  }
  column->addWidget(box, 0, Qt::AlignHCenter);
  column->addWidget(textLabel(qtText(HardwareRequirement::kFootnote), TV::Face::text, 12, TV::Weight::regular, TV::text3, this),
                    0, Qt::AlignHCenter);
  column->addStretch(1);
  QString problems;
  // Each problem is a full sentence with its own full stop, so a leading space is enough to join
  // them; the description has none and gets one below.
  for (const auto& problem : verdict.problems) problems += QLatin1Char(' ') + qtText(problem);
  // Puts the title, the machine and the reasons into one name, so that a screen reader announces
  // why the app is not shown without visiting each label.
  setAccessibleName(qtText(HardwareRequirement::kTitle) + QStringLiteral(". This computer reports ") +
                    qtText(verdict.description) + QLatin1Char('.') + problems);
}

void HardwareRequirementPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(TV::bg));
}

}  // namespace tolvane::ui

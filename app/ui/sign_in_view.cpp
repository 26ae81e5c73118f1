/*
 * Lays out the sign-in form and carries an attempt from typing to its answer. The form's state
 * sits in a few fields: the busy flag, the form's own error with its detail, the error handed in
 * from outside, and whether signup was opened. Code that changes them calls refreshForm(), which
 * derives the button, error lines and note from them. signIn() and openSignup() hand the work to
 * hooks, whose answers may come on another thread and are queued back to the GUI thread before
 * they touch the view.
 */
#include "app/ui/sign_in_view.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/api_error.h"
#include "app/error_presenter.h"
#include "app/ui/theme.h"
#include "app/ui/window_model.h"

namespace tolvane::ui {

namespace {

QLineEdit* field(QWidget* parent, const QString& accessibleName, const QString& placeholder) {
  auto* edit = new QLineEdit(parent);
  edit->setAccessibleName(accessibleName);
  edit->setPlaceholderText(placeholder);
  edit->setFont(ui::font(TV::Face::text, 13));
  edit->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
                                     " padding: 9px 10px; } QLineEdit:focus { border-color: %4; }")
                          .arg(css(TV::text), css(TV::panel2), css(TV::line), css(TV::blue)));
  return edit;
}

// Adding `control` to the column moves it into `box`, whatever parent it was created with, so
// caption and field travel as one widget.
QWidget* captioned(QWidget* parent, const QString& caption, QWidget* control) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(eyebrow(caption, TV::text3, box));
  column->addWidget(control);
  return box;
}

}  // namespace

SignInView::SignInView(QWidget* parent, DesktopAppHooks& hooks) : QWidget(parent), hooks_(hooks) {
  setObjectName(QStringLiteral("signInView"));
  setAutoFillBackground(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outer->addWidget(scroll);
  auto* page = new QWidget(scroll);
  auto* centring = new QHBoxLayout(page);
  centring->setContentsMargins(24, 0, 24, 24);
  auto* column = new QWidget(page);
  // The column is capped at 380 and the 1:100:1 stretches centre it. On a page 1000 wide the
  // margins leave 952, the column takes 380 and the remaining 572 splits into 286 on each side. On
  // a narrow page the column gets nearly all the width.
  column->setMaximumWidth(380);
  centring->addStretch(1);
  centring->addWidget(column, 100);
  centring->addStretch(1);
  scroll->setWidget(page);

  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  // Header.
  auto* header = new QVBoxLayout;
  header->setContentsMargins(0, 36, 0, 24);
  header->setSpacing(8);
  header->addWidget(new NetworkLogo(44, NetworkLogo::Mode::colored, column), 0, Qt::AlignHCenter);
  header->addWidget(wordmark(17, column), 0, Qt::AlignHCenter);
  header->addWidget(textLabel(qtText(WindowModel::kTagline), TV::Face::text, 12, TV::Weight::regular, TV::text2, column), 0,
                    Qt::AlignHCenter);
  stack->addLayout(header);

  auto* form = new QVBoxLayout;
  form->setSpacing(14);

  // What the owner signs in for.
  auto* blurb = new Card(column, 12, TV::panel2, 8);
  blurb->setObjectName(QStringLiteral("blurb"));
  blurb->contentLayout()->setSpacing(6);
  blurb->contentLayout()->addWidget(eyebrow(QStringLiteral("What you're signing in for"), TV::text3, blurb));
  auto* blurbText = textLabel(
      QStringLiteral("Your computer can run small AI tasks on power while staying inside the limits you choose. Balanced "
                     "mode avoids battery drain, heat, and heavy use; payouts are handled through Stripe Connect."),
      TV::Face::text, 12, TV::Weight::regular, TV::text2, blurb);
  blurbText->setWordWrap(true);
  blurb->contentLayout()->addWidget(blurbText);
  form->addWidget(blurb);
  form->addSpacing(4);

  email_ = field(column, QStringLiteral("Email"), QStringLiteral("you@example.com"));
  email_->setObjectName(QStringLiteral("email"));
  form->addWidget(captioned(column, QStringLiteral("Email"), email_));
  password_ = field(column, QStringLiteral("Password"), QString::fromUtf8("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                                                                          "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"));
  password_->setObjectName(QStringLiteral("password"));
  password_->setEchoMode(QLineEdit::Password);
  form->addWidget(captioned(column, QStringLiteral("Password"), password_));

  addErrorLines(column, form);

  submit_ = button(QStringLiteral("Sign in"), ButtonStyle::primary, column);
  submit_->setObjectName(QStringLiteral("signIn"));
  form->addWidget(submit_);

  auto* signUpSection = new QVBoxLayout;
  signUpSection->setContentsMargins(0, 6, 0, 0);
  signUpSection->setSpacing(8);
  auto* divider = new QHBoxLayout;
  auto rule = [column] {
    auto* line = new QFrame(column);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(css(TV::lineSoft)));
    return line;
  };
  divider->addWidget(rule(), 1);
  divider->addWidget(textLabel(QStringLiteral("NO ACCOUNT YET?"), TV::Face::mono, 9, TV::Weight::medium, TV::text4, column));
  divider->addWidget(rule(), 1);
  signUpSection->addLayout(divider);
  signUp_ = button(QStringLiteral("Sign up on the website"), ButtonStyle::ghost, column);
  signUp_->setObjectName(QStringLiteral("signUp"));
  signUp_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  signUp_->setAccessibleDescription(QStringLiteral("Opens ") + qtText(APIError::kWebsiteHost) +
                                    QStringLiteral(" signup in your browser"));
  signUpSection->addWidget(signUp_);
  note_ = textLabel(QString::fromStdString(WindowModel::signupNote(false)), TV::Face::text, 11.5, TV::Weight::regular,
                    TV::text3, column);
  note_->setObjectName(QStringLiteral("signupNote"));
  note_->setWordWrap(true);
  note_->setAlignment(Qt::AlignHCenter);
  signUpSection->addWidget(note_);
  form->addLayout(signUpSection);
  stack->addLayout(form);
  stack->addStretch(1);
  stack->addSpacing(24);

  // textChanged also fires for changes made in code, such as the clear() in reset(), so the button
  // follows the fields however they change.
  connect(email_, &QLineEdit::textChanged, this, [this] { refreshForm(); });
  connect(password_, &QLineEdit::textChanged, this, [this] { refreshForm(); });
  connect(email_, &QLineEdit::returnPressed, this, [this] { signIn(); });
  connect(password_, &QLineEdit::returnPressed, this, [this] { signIn(); });
  connect(submit_, &QPushButton::clicked, this, [this] { signIn(); });
  connect(signUp_, &QPushButton::clicked, this, [this] { openSignup(); });
  setTabOrder(email_, password_);
  setTabOrder(password_, submit_);
  setTabOrder(submit_, signUp_);
  // Brings the fresh widgets in line with the starting state; without it the empty error lines
  // would take up room until the first keystroke.
  refreshForm();
}

// The error line, and below it the raw failure for the owner to copy (the
// general sentence promises it).
void SignInView::addErrorLines(QWidget* column, QVBoxLayout* form) {
  errorRow_ = new QWidget(column);
  errorRow_->setObjectName(QStringLiteral("errorRow"));
  auto* errorLayout = new QHBoxLayout(errorRow_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(6);
  errorLayout->addWidget(symbolLabel("exclamation", TV::negative, 13, errorRow_), 0, Qt::AlignTop);
  errorText_ = textLabel(QString(), TV::Face::text, 12, TV::Weight::regular, TV::negative, errorRow_);
  errorText_->setObjectName(QStringLiteral("error"));
  errorText_->setWordWrap(true);
  errorText_->setAccessibleName(QStringLiteral("Sign-in error"));
  errorLayout->addWidget(errorText_, 1);
  form->addWidget(errorRow_);
  // A child of the column and not of errorRow_, so hiding the row doesn't hide the detail;
  // refreshForm() switches the two separately.
  errorDetail_ = textLabel(QString(), TV::Face::mono, 10.5, TV::Weight::regular, TV::text3, column);
  errorDetail_->setObjectName(QStringLiteral("errorDetail"));
  errorDetail_->setWordWrap(true);
  // A raw failure may contain markup, such as a server's HTML reply; plain text shows it
  // literally, so what the owner copies is what was received.
  errorDetail_->setTextFormat(Qt::PlainText);
  errorDetail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  errorDetail_->setAccessibleName(QStringLiteral("Error details"));
  form->addWidget(errorDetail_);
}

void SignInView::showEvent(QShowEvent* event) {
  // With an address already typed the focus is left alone, so a view shown again doesn't pull the
  // owner back to the first field.
  QWidget::showEvent(event);
  // The keyboard starts in the e-mail field.
  if (email_->text().isEmpty()) email_->setFocus(Qt::OtherFocusReason);
}

void SignInView::setStatusError(const std::optional<std::string>& statusError) {
  // An unchanged status is dropped here, so a caller may pass it on every update without redrawing
  // the form. An empty optional takes the status error away.
  if (statusError_ == statusError) return;
  statusError_ = statusError;
  refreshForm();
}

// Readies the form for another sign-in. The e-mail stays, as do the status error and the signup
// note. errorDetailText_ needs no clearing, because refreshForm() hides it once errorMessage_ is
// empty.
void SignInView::reset() {
  password_->clear();
  loading_ = false;
  errorMessage_.reset();
  refreshForm();
}

void SignInView::refreshForm() {
  const std::string email = email_->text().toStdString();
  const std::string password = password_->text().toStdString();
  submit_->setEnabled(WindowModel::canSubmitSignIn(email, password, loading_));
  submit_->setText(loading_ ? QString::fromUtf8("Signing in\xE2\x80\xA6") : QStringLiteral("Sign in"));
  // Stays the same while the visible text changes to the busy wording, so assistive tools keep
  // finding the button under one name.
  submit_->setAccessibleName(QStringLiteral("Sign in"));
  const auto shown = WindowModel::visibleSignInError(errorMessage_, statusError_);
  errorText_->setText(shown ? QString::fromStdString(*shown) : QString());
  errorRow_->setVisible(shown.has_value());
  // The detail belongs to the form's own error, so it shows only while that is the line on
  // display. If errorMessage_ is "A", statusError_ is "B" and the model picks "B", the detail
  // stays hidden. This also covers a detail left over after signIn() or openSignup() cleared just
  // the message.
  const bool detailShown = shown && errorMessage_ && shown == errorMessage_ && errorDetailText_;
  errorDetail_->setText(detailShown ? QString::fromStdString(*errorDetailText_) : QString());
  errorDetail_->setVisible(detailShown);
  note_->setText(QString::fromStdString(WindowModel::signupNote(openedSignup_)));
  note_->setFont(ui::font(TV::Face::text, 11.5, openedSignup_ ? TV::Weight::medium : TV::Weight::regular));
  setLabelColor(note_, openedSignup_ ? TV::positive : TV::text3);
}

void SignInView::signIn() {
  const std::string email = email_->text().toStdString();
  const std::string password = password_->text().toStdString();
  // The keyboard path meets the same rule as the disabled button.
  if (!WindowModel::canSubmitSignIn(email, password, loading_)) return;
  // Set before the hook is called, so a second Return during the attempt is checked with loading_
  // already true.
  loading_ = true;
  errorMessage_.reset();
  refreshForm();
  if (!hooks_.signIn) {
    // Goes through the normal failure path because signInFinished() is what lifts loading_; a bare
    // return would leave the form busy for good.
    signInFinished(std::string("network: sign-in is not available"));
    return;
  }
  QPointer<SignInView> self(this);
  // Sent exactly as typed; the answer comes back on the model's thread.
  hooks_.signIn(email, password, [self](std::optional<std::string> failure) {
    // The view may be gone when the answer comes, so qApp is the target and `self` is tested
    // inside the queued call. That runs on the GUI thread, where widgets are deleted, so the view
    // can't vanish between the test and its use.
    QMetaObject::invokeMethod(
        qApp,
        [self, failure] {
          if (self) self->signInFinished(failure);
        },
        Qt::QueuedConnection);
  });
}

// An empty optional means success; a failure with an empty text still counts as a failure and
// frees the form.
void SignInView::signInFinished(std::optional<std::string> failure) {
  // On success the session replaces this view; the form stays busy until then.
  if (!failure) return;
  loading_ = false;
  const FriendlyError presented = ErrorPresenter::present(*failure);
  errorMessage_ = presented.message;
  // Only the general sentence sends the owner to the details.
  errorDetailText_.reset();
  // The reset above matters on a second attempt: if the first ended in the general sentence and
  // the next in a specific one, the old detail would otherwise appear under the new message.
  if (presented.message == ErrorPresenter::kFallback) errorDetailText_ = presented.detail;
  refreshForm();
}

void SignInView::openSignup() {
  // Clears the form's own error, while a status error from outside can still be shown.
  errorMessage_.reset();
  refreshForm();
  if (!hooks_.beginSignup) return;
  QPointer<SignInView> self(this);
  // The address goes along as typed, possibly empty, since signing up doesn't depend on
  // canSubmitSignIn().
  hooks_.beginSignup(email_->text().toStdString(), [self](std::optional<std::string> url) {
    QMetaObject::invokeMethod(
        qApp,
        [self, url] {
          if (!self || !url) return;  // no address: nothing opens
          if (self->hooks_.openExternalUrl) self->hooks_.openExternalUrl(*url);
          // Nothing in this view sets the flag back, so the changed note outlasts later refreshes
          // and reset().
          self->openedSignup_ = true;
          self->refreshForm();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace tolvane::ui

/*
 * Draws the agreement state in two widgets: a bar that shows while an agreement is pending, and a
 * sheet that switches between a review page and a confirmation page. Both build their controls
 * once in the constructor and take later changes through draw(), which receives the whole state.
 * They decide nothing themselves: clicks go out through callbacks, and the result comes back with
 * the next draw(). The one thing kept locally is the tick in the checkbox, which has to be set
 * before Accept is enabled.
 */
#include "app/ui/provider_agreement_views.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/theme.h"

namespace tolvane::ui {

namespace {

// Without word wrap a label asks for the width of its whole text on one line. With it, the height
// depends on the width, which draw() has to allow for when it resizes the sheet.
QLabel* wrapped(const QString& text, double size, const TV::Color& tint, QWidget* parent) {
  auto* label = textLabel(text, TV::Face::text, size, TV::Weight::regular, tint, parent);
  label->setWordWrap(true);
  return label;
}

// Empty without a pending agreement, which would leave a gap in the sentences built from it; the
// draw() methods therefore use those only while one is pending.
std::string labelOf(const ProviderAgreementState& s) { return s.pending ? s.pending->label : std::string(); }

}  // namespace

// ---- The bar.

std::string ProviderAgreementBar::text(const ProviderAgreementState& s) {
  // With the label "Provider Agreement" and no hold this reads "Please review and accept the
  // current Provider Agreement."
  return s.held() ? "This computer won't receive paid work until you accept the " + labelOf(s) + "."
                  : "Please review and accept the current " + labelOf(s) + ".";
}

ProviderAgreementBar::ProviderAgreementBar(QWidget* parent, std::function<void()> review) : QWidget(parent) {
  setObjectName(QStringLiteral("agreementBar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 7, 16, 8);
  row->setSpacing(10);
  auto* mark = symbolLabel("doc-on-doc", TV::warning, 11, this);
  mark->setAccessibleName(QString());
  row->addWidget(mark);
  message_ = textLabel(QString(), TV::Face::text, 11.5, TV::Weight::regular, TV::text2, this);
  message_->setObjectName(QStringLiteral("agreementBarMessage"));
  row->addWidget(message_);
  // The stretch takes up the spare width, keeping the message at the left and the button at the
  // right edge.
  row->addStretch(1);
  review_ = button(QStringLiteral("Review and accept"), ButtonStyle::primary, this);
  review_->setObjectName(QStringLiteral("reviewAgreement"));
  review_->setFont(ui::font(TV::Face::text, 11, TV::Weight::medium));
  // The callback is moved into the connection, which Qt drops together with the bar. It may be
  // empty, hence the check.
  connect(review_, &QPushButton::clicked, this, [review = std::move(review)] {
    if (review) review();
  });
  row->addWidget(review_);
  // Starts hidden, as there is no text until the first draw() with a pending agreement.
  hide();
}

void ProviderAgreementBar::draw(const ProviderAgreementState& state) {
  setVisible(state.pending.has_value());
  // The old text stays when nothing is pending; the bar is hidden then.
  if (state.pending) message_->setText(qtText(text(state)));
}

void ProviderAgreementBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(TV::bg));
  // A thin tint at 8% opacity, so the plain background has to be painted first for it to blend
  // with.
  painter.fillRect(rect(), color(TV::withAlpha(TV::warning, 0.08)));
  // A one-pixel rule along the bottom edge: at a height of 30 it fills row 29. Painted last so
  // that the tint does not cover it.
  painter.fillRect(QRect(0, height() - 1, width(), 1), color(TV::line));
}

// ---- The sheet.

std::string ProviderAgreementSheet::titleText(const ProviderAgreementState& s) {
  return s.held() ? "Accept the " + labelOf(s) + " to start earning" : "Review the " + labelOf(s);
}

// Both pages are created here and stacked in the same body; draw() shows at most one of them.
// Texts that depend on the label, the version or an error start empty and are filled in there.
ProviderAgreementSheet::ProviderAgreementSheet(QWidget* parent, Hooks hooks)
    : Sheet(parent, 480, QStringLiteral("agreementSheet")), hooks_(std::move(hooks)) {
  review_ = new QWidget(this);
  auto* column = new QVBoxLayout(review_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(symbolLabel("doc-on-doc", TV::warning, 18, review_));
  title_ = textLabel(QString(), TV::Face::text, 18, TV::Weight::medium, TV::text, review_);
  title_->setObjectName(QStringLiteral("agreementTitle"));
  title_->setWordWrap(true);
  header->addWidget(title_, 1);
  column->addLayout(header);
  intro_ = wrapped(QString(), 13, TV::text2, review_);
  column->addWidget(intro_);
  held_ = wrapped(QString::fromUtf8("This computer is connected but won't receive paid work until you accept. Accepting "
                                    "takes effect right away \xE2\x80\x94 no restart or update needed."),
                  12, TV::text3, review_);
  held_->setObjectName(QStringLiteral("agreementHeldNotice"));
  column->addWidget(held_);
  fullText_ = button(QString(), ButtonStyle::plain, review_);
  fullText_->setObjectName(QStringLiteral("agreementFullText"));
  fullText_->setIcon(QIcon(symbol("arrow-up-right", color(TV::blue), 12, devicePixelRatioF())));
  // Recolours the link by replacing text in the style sheet that button() produced. This works
  // only while the plain style writes its colour exactly as css(TV::text2) does; otherwise nothing
  // is replaced and the link keeps its old colour.
  fullText_->setStyleSheet(fullText_->styleSheet().replace(css(TV::text2), css(TV::blue)));
  connect(fullText_, &QPushButton::clicked, this, [this] {
    if (hooks_.openFullText) hooks_.openFullText();
  });
  column->addWidget(fullText_, 0, Qt::AlignLeft);
  agree_ = new QCheckBox(review_);
  agree_->setObjectName(QStringLiteral("agreementCheckbox"));
  agree_->setFont(ui::font(TV::Face::text, 12.5));
  agree_->setStyleSheet(QStringLiteral("QCheckBox { color: %1; }").arg(css(TV::text)));
  // Ticking the box changes nothing in the center, so no draw() follows and the button has to be
  // updated from here.
  connect(agree_, &QCheckBox::toggled, this, [this] { drawAcceptButton(); });
  column->addWidget(agree_);
  error_ = wrapped(QString(), 12, TV::negative, review_);
  error_->setObjectName(QStringLiteral("agreementError"));
  column->addWidget(error_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  later_ = button(QStringLiteral("Later"), ButtonStyle::ghost, review_);
  later_->setObjectName(QStringLiteral("agreementLater"));
  // Later and Done both end in Sheet::finish, and neither calls a hook of this class.
  connect(later_, &QPushButton::clicked, this, &Sheet::finish);
  buttons->addWidget(later_);
  accept_ = button(QStringLiteral("Accept"), ButtonStyle::primary, review_);
  accept_->setObjectName(QStringLiteral("agreementAccept"));
  // In a dialog, Qt can let an auto-default button answer the Enter key; with this off, accepting
  // takes a deliberate press of the button.
  accept_->setAutoDefault(false);
  connect(accept_, &QPushButton::clicked, this, [this] {
    if (hooks_.accept) hooks_.accept();
  });
  buttons->addWidget(accept_);
  column->addLayout(buttons);
  body()->addWidget(review_);

  confirmation_ = new QWidget(this);
  auto* confirm = new QVBoxLayout(confirmation_);
  confirm->setContentsMargins(0, 0, 0, 0);
  confirm->setSpacing(16);
  auto* confirmHeader = new QHBoxLayout;
  confirmHeader->setSpacing(10);
  confirmHeader->addWidget(symbolLabel("checkmark-seal", TV::positive, 18, confirmation_));
  confirmHeader->addWidget(textLabel(QStringLiteral("Provider Agreement accepted"), TV::Face::text, 18,
                                     TV::Weight::medium, TV::text, confirmation_),
                           1);
  confirm->addLayout(confirmHeader);
  confirmText_ = wrapped(QString(), 13, TV::text2, confirmation_);
  confirmText_->setObjectName(QStringLiteral("agreementConfirmation"));
  confirm->addWidget(confirmText_);
  auto* doneRow = new QHBoxLayout;
  doneRow->addStretch(1);
  done_ = button(QStringLiteral("Done"), ButtonStyle::primary, confirmation_);
  done_->setObjectName(QStringLiteral("agreementDone"));
  done_->setDefault(true);
  connect(done_, &QPushButton::clicked, this, &Sheet::finish);
  doneRow->addWidget(done_);
  confirm->addLayout(doneRow);
  body()->addWidget(confirmation_);
  confirmation_->hide();
}

void ProviderAgreementSheet::draw(const ProviderAgreementState& state) {
  // Kept because a tick between two draws calls drawAcceptButton(), which needs to know whether a
  // request is running.
  state_ = state;
  // An accepted version wins over a pending one: if both are set, the confirmation stays up and
  // the review page waits. With neither, both pages are hidden.
  const bool confirming = state.acceptedVersion.has_value();
  confirmation_->setVisible(confirming);
  review_->setVisible(!confirming && state.pending.has_value());
  if (confirming) {
    confirmText_->setText(qtText("Version " + *state.acceptedVersion +
                                 " is recorded for your account, and any of your computers that were held for the "
                                 "agreement are released."));
    // The control that had the focus may be on the review page just hidden, so the focus moves to
    // the only button left.
    done_->setFocus();
  } else if (state.pending) {
    const std::string label = state.pending->label;
    const std::string version = state.pending->version;
    title_->setText(qtText(titleText(state)));
    intro_->setText(qtText("The " + label +
                           " sets the terms for running customer jobs on this computer and getting paid for them. "
                           "Please read the full text before you accept."));
    held_->setVisible(state.held());
    fullText_->setText(qtText("Read the full " + label + " (version " + version + ")"));
    agree_->setText(qtText("I have read and agree to the " + label + ", version " + version + "."));
    error_->setVisible(state.acceptError.has_value());
    // Cleared as well as hidden, so a retry, which resets the error, leaves no old sentence
    // behind.
    error_->setText(state.acceptError ? qtText(*state.acceptError) : QString());
  }
  drawAcceptButton();
  // The pages and their texts differ in height, so an open sheet is fitted again at its present
  // width. heightForWidth() gives -1 when the height does not depend on the width, and the size
  // hint is used then.
  if (isVisible()) resize(width(), heightForWidth(width()) > 0 ? heightForWidth(width()) : sizeHint().height());
}

void ProviderAgreementSheet::showEvent(QShowEvent* event) {
  Sheet::showEvent(event);
  // Asks whether the review page is shown within the sheet, whatever the state of the windows
  // above. On the confirmation page the focus is left to draw(), which gives it to Done.
  if (review_->isVisibleTo(this)) agree_->setFocus(Qt::OtherFocusReason);
}

// Called from both draw() and the checkbox. Accept needs a tick and no request under way: a ticked
// box during a request gives a disabled button with the progress text, and a failed attempt
// enables it again with the tick still there.
void ProviderAgreementSheet::drawAcceptButton() {
  accept_->setText(state_.isAccepting ? QString::fromUtf8("Accepting\xE2\x80\xA6") : QStringLiteral("Accept"));
  accept_->setEnabled(agree_->isChecked() && !state_.isAccepting);
}

}  // namespace tolvane::ui

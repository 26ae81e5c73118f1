/*
 * Runs a feedback form whose widgets are redrawn from a single model. Input handlers write to
 * model_, and where the display depends on the change they call render(), which pushes the state
 * back to the widgets. submit() hands a copy of the model to the send hook; the outcome is posted
 * to the GUI thread, stored in model_ and rendered, and success swaps the form for the thank-you
 * view. The context hint takes a similar route straight into its label. The builder methods must
 * run before render(), since they create the widgets it uses.
 */
#include "app/ui/feedback_sheet.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>

#include "app/ui/theme.h"

namespace tolvane::ui {
namespace {

// The order here is the order of the buttons, and an index into this table is also an index into
// kinds_. The loops below and the size of kinds_ use a literal 3, so a new kind has to be added in
// all of these places.
constexpr FeedbackKind kFeedbackKinds[3] = {FeedbackKind::bug, FeedbackKind::feature, FeedbackKind::question};

QLabel* sheetText(const QString& text, double size, const TV::Color& tint, QWidget* parent) {
  auto* label = textLabel(text, TV::Face::text, size, TV::Weight::regular, tint, parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

FeedbackSheet::FeedbackSheet(QWidget* parent, Hooks hooks) : Sheet(parent, 480, QStringLiteral("feedbackSheet")), hooks_(std::move(hooks)) {
  body()->addWidget(header());
  form_ = form();
  sent_ = sentView();
  body()->addWidget(form_);
  body()->addWidget(sent_);
  // Ctrl+Return sends while editing and closes once sent.
  auto* commit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  connect(commit, &QShortcut::activated, this, [this] { model_.success ? finish() : submit(); });
  if (hooks_.context) {
    // The hint may arrive on another thread, and after the sheet has closed. So the call is queued
    // to qApp, which outlives the sheet, and the guard is tested there, on the GUI thread.
    hooks_.context([guard = QPointer<FeedbackSheet>(this)](std::string hint) {
      QMetaObject::invokeMethod(qApp, [guard, hint] {
        if (guard) guard->hint_->setText(qtText(hint));
      }, Qt::QueuedConnection);
    });
  }
  render();
}

QWidget* FeedbackSheet::header() {
  auto* box = new QWidget(this);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  title_ = textLabel(QString(), TV::Face::text, 18, TV::Weight::medium, TV::text, box);
  title_->setObjectName(QStringLiteral("feedbackTitle"));
  subtitle_ = sheetText(qtText(FeedbackSheetModel::kSubtitle), 12, TV::text2, box);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  auto* close = button(QString::fromUtf8("\xE2\x9C\x95"), ButtonStyle::plain, box);
  close->setObjectName(QStringLiteral("feedbackClose"));
  close->setAccessibleName(QStringLiteral("Close"));
  connect(close, &QPushButton::clicked, this, &Sheet::finish);
  row->addWidget(close, 0, Qt::AlignTop);
  return box;
}

QWidget* FeedbackSheet::kindSelector(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* group = new QButtonGroup(box);
  for (int i = 0; i < 3; ++i) {
    auto* kind = new QPushButton(qtText(label(kFeedbackKinds[i])), box);
    kind->setCheckable(true);
    kind->setObjectName(QStringLiteral("feedbackKind"));
    kind->setFont(ui::font(TV::Face::text, 12));
    kind->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2; "
                                       "border-radius: 6px; padding: 5px 12px; } QPushButton:checked { color: %3; "
                                       "background: %4; }")
                            .arg(css(TV::text2), css(TV::line), css(TV::bg), css(TV::text)));
    // A QButtonGroup is exclusive by default: checking one kind unchecks the others, and a click
    // on the checked one leaves it checked.
    group->addButton(kind);
    connect(kind, &QPushButton::clicked, this, [this, i] {
      model_.kind = kFeedbackKinds[i];
      render();
    });
    kinds_[i] = kind;
    row->addWidget(kind);
  }
  row->addStretch(1);
  return box;
}

QWidget* FeedbackSheet::form() {
  auto* box = new QWidget(this);
  auto* stack = new QVBoxLayout(box);
  stack->setContentsMargins(0, 6, 0, 0);
  stack->setSpacing(10);
  stack->addWidget(kindSelector(box));
  message_ = new QPlainTextEdit(box);
  message_->setObjectName(QStringLiteral("feedbackMessage"));
  message_->setFixedHeight(140);
  message_->setFont(ui::font(TV::Face::text, 12));
  message_->setStyleSheet(QStringLiteral("QPlainTextEdit { color: %1; background: %2; border: 1px solid %3; "
                                         "border-radius: 8px; padding: 6px; }")
                              .arg(css(TV::text), css(TV::panel2), css(TV::line)));
  // Each edit goes into the model and is rendered, so that the Send button follows canSend() while
  // typing. render() does not write the message back to the editor; doing so would emit
  // textChanged again and disturb the cursor.
  connect(message_, &QPlainTextEdit::textChanged, this, [this] {
    model_.message = message_->toPlainText().toStdString();
    render();
  });
  stack->addWidget(message_);
  telemetry_ = new QCheckBox(qtText(FeedbackSheetModel::kAttachTelemetry), box);
  logs_ = new QCheckBox(qtText(FeedbackSheetModel::kAttachLogs), box);
  for (QCheckBox* attach : {telemetry_, logs_}) {
    attach->setFont(ui::font(TV::Face::text, 12));
    stack->addWidget(attach);
  }
  // The boxes already show their new state, so these handlers store it without calling render().
  connect(telemetry_, &QCheckBox::toggled, this, [this](bool on) { model_.attachTelemetry = on; });
  connect(logs_, &QCheckBox::toggled, this, [this](bool on) { model_.attachLogs = on; });
  error_ = sheetText(QString(), 12, TV::negative, box);
  error_->setObjectName(QStringLiteral("feedbackError"));
  stack->addWidget(error_);
  auto* footer = new QHBoxLayout();
  hint_ = textLabel(QString(), TV::Face::mono, 10, TV::Weight::regular, TV::text3, box);
  hint_->setObjectName(QStringLiteral("feedbackContext"));
  footer->addWidget(hint_, 1);
  send_ = button(QStringLiteral("Send"), ButtonStyle::primary, box);
  send_->setObjectName(QStringLiteral("feedbackSend"));
  connect(send_, &QPushButton::clicked, this, [this] { submit(); });
  footer->addWidget(send_);
  stack->addLayout(footer);
  return box;
}

QWidget* FeedbackSheet::sentView() {
  auto* box = new QWidget(this);
  auto* stack = new QVBoxLayout(box);
  stack->setContentsMargins(0, 6, 0, 0);
  stack->setSpacing(14);
  // Stays empty until a send reports back; render() then fills it from thanksText_.
  thanks_ = sheetText(QString(), 13, TV::text2, box);
  thanks_->setObjectName(QStringLiteral("feedbackThanks"));
  stack->addWidget(thanks_);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  auto* close = button(QStringLiteral("Close"), ButtonStyle::primary, box);
  close->setObjectName(QStringLiteral("feedbackDone"));
  connect(close, &QPushButton::clicked, this, &Sheet::finish);
  row->addWidget(close);
  stack->addLayout(row);
  return box;
}

// Finds the button by the kind's place in kFeedbackKinds, and returns null for a kind that is not
// in the table.
QPushButton* FeedbackSheet::kindButton(FeedbackKind kind) const {
  for (int i = 0; i < 3; ++i) {
    if (kFeedbackKinds[i] == kind) return kinds_[i];
  }
  return nullptr;
}

void FeedbackSheet::submit() {
  // The shortcut gets here without passing through the Send button, so canSend() is tested again.
  // A missing hook must also return before submitting is set, because the hook's callback is what
  // clears it.
  if (!model_.canSend() || !hooks_.send) return;
  model_.submitting = true;
  model_.errorMessage.reset();
  render();
  // The hook gets a copy with submitting cleared, so it sees the entries as they stood at the
  // press. model_ itself keeps submitting set until the reply.
  FeedbackSheetModel entered = model_;
  entered.submitting = false;
  // The reply may come from any thread, so its values are carried by copy into a call queued on
  // the GUI thread. If the sheet has gone by then, the reply is dropped.
  hooks_.send(entered, [guard = QPointer<FeedbackSheet>(this)](const FeedbackSheetModel& after, std::string thanks) {
    QMetaObject::invokeMethod(qApp, [guard, after, thanks = std::move(thanks)] {
      if (!guard) return;
      // What was typed while the send was under way stays; the outcome is the send's.
      guard->model_.submitting = false;
      guard->model_.success = after.success;
      guard->model_.errorMessage = after.errorMessage;
      guard->thanksText_ = thanks;
      guard->render();
    }, Qt::QueuedConnection);
  });
}

// Brings the widgets in line with model_ and thanksText_. It can be called at any time after
// construction, and repeated calls with the same state change nothing.
void FeedbackSheet::render() {
  title_->setText(qtText(model_.title()));
  subtitle_->setVisible(!model_.success);
  form_->setVisible(!model_.success);
  sent_->setVisible(model_.success);
  for (int i = 0; i < 3; ++i) kinds_[i]->setChecked(model_.kind == kFeedbackKinds[i]);
  message_->setPlaceholderText(qtText(placeholder(model_.kind)));
  // A changed box emits toggled, whose handler stores the same value again and does not call
  // render(), so this cannot loop.
  if (telemetry_->isChecked() != model_.attachTelemetry) telemetry_->setChecked(model_.attachTelemetry);
  if (logs_->isChecked() != model_.attachLogs) logs_->setChecked(model_.attachLogs);
  error_->setText(model_.errorMessage ? qtText(*model_.errorMessage) : QString());
  error_->setVisible(model_.errorMessage.has_value());
  send_->setEnabled(model_.canSend());
  thanks_->setText(qtText(thanksText_));
  // The thank-you view is shorter than the form: the sheet fits what it shows.
  if (isVisible()) adjustSize();
}

}  // namespace tolvane::ui

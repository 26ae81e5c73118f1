/*
 * Builds the app's dialogs over the main window and the sign-out question box. A builder creates a
 * Sheet, fills its body() layout, connects the buttons and hands the sheet back unshown. finish(),
 * Escape and the window's close button all end in done(), which lets QDialog close first and then
 * calls onClose a single time. What the user picked travels through the hooks a caller passes in,
 * not through the dialog's result code. The sign-out box is a QMessageBox instead, dressed by
 * styleAlert() and opened at once.
 */
#include "app/ui/sheets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>

#include "app/ui/theme.h"
#include "app/ui/window_model.h"

namespace tolvane::ui {

namespace {

// Word wrap makes the label's height depend on its width, which Sheet::showEvent() counts on when
// it works out the sheet's height.
QLabel* paragraph(const QString& text, double size, const TV::Color& tint, QWidget* parent,
                  TV::Weight weight = TV::Weight::regular) {
  auto* label = textLabel(text, TV::Face::text, size, weight, tint, parent);
  label->setWordWrap(true);
  return label;
}

// The stretch goes in first, so buttons added later pack against the far end in the order they are
// added. `body` owns the returned layout; the caller must not delete it.
QHBoxLayout* buttonRow(QVBoxLayout* body) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  body->addLayout(row);
  return row;
}

QPushButton* rowButton(QHBoxLayout* row, const QString& title, ButtonStyle style, QWidget* parent) {
  auto* made = button(title, style, parent);
  if (style == ButtonStyle::primary) made->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(made);
  return made;
}

}  // namespace

// Fixes the width and leaves the height to showEvent(). body_ is the dialog's own layout, so
// widgets added to it become children of the sheet. Nothing here asks for deletion on close: a
// closed sheet is just hidden until its parent or holder deletes it.
Sheet::Sheet(QWidget* parent, int width, const QString& name) : QDialog(parent) {
  setObjectName(name);
  setWindowTitle(QStringLiteral("Tolvane"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(width);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  body_->setSpacing(16);
}

// Measures on show because builders go on adding widgets after the constructor has run.
// heightForWidth() gives -1 when nothing in the layout trades width for height, and the plain size
// hint then supplies the height.
void Sheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The width is the sheet's; the height follows the wrapped texts.
  resize(width(), heightForWidth(width()) > 0 ? heightForWidth(width()) : sizeHint().height());
}

// Closes with Rejected whichever button was pressed, so the result code can't tell a caller what
// was chosen.
void Sheet::finish() { done(QDialog::Rejected); }

// Escape and the close button reach this virtual through QDialog::reject(), so one override
// catches them along with finish(). The base runs first: the dialog is hidden and its finished
// signal sent before onClose. finished_ is set ahead of the call, so an onClose that closes the
// sheet again doesn't start itself twice. The flag is not cleared, so onClose stays silent if the
// same sheet is opened again.
void Sheet::done(int result) {
  QDialog::done(result);
  if (finished_) return;
  finished_ = true;
  if (onClose) onClose();
}

void Sheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(TV::panel));
}

Sheet* makeShortcutsSheet(QWidget* parent) {
  auto* sheet = new Sheet(parent, 480, QStringLiteral("shortcutsSheet"));
  auto* body = sheet->body();
  body->setSpacing(20);
  auto* header = new QHBoxLayout;
  header->addWidget(textLabel(QStringLiteral("Keyboard shortcuts"), TV::Face::text, 16, TV::Weight::medium, TV::text, sheet));
  header->addStretch(1);
  auto* close = button(QStringLiteral("Close"), ButtonStyle::ghost, sheet);
  QObject::connect(close, &QPushButton::clicked, sheet, &Sheet::finish);
  header->addWidget(close);
  body->addLayout(header);
  for (const auto& section : WindowModel::shortcutSections()) {
    auto* block = new QVBoxLayout;
    block->setSpacing(8);
    block->addWidget(textLabel(qtText(section.title).toUpper(), TV::Face::mono, 10, TV::Weight::regular, TV::text3, sheet));
    for (const auto& row : section.rows) {
      auto* line = new QHBoxLayout;
      line->setContentsMargins(0, 4, 0, 4);
      auto* label = textLabel(qtText(row.label), TV::Face::text, 13, TV::Weight::regular, TV::text2, sheet);
      line->addWidget(label);
      line->addStretch(1);
      auto* keys = textLabel(qtText(row.keys), TV::Face::mono, 11, TV::Weight::regular, TV::text, sheet);
      keys->setContentsMargins(7, 2, 7, 2);
      keys->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 4px; }")
                              .arg(css(TV::panel2), css(TV::line)));
      // Joins action and keys for screen readers: a row labelled "Refresh" with keys "Ctrl+R"
      // would be announced as "Refresh: Ctrl+R".
      keys->setAccessibleName(qtText(row.label) + QStringLiteral(": ") + qtText(row.keys));
      line->addWidget(keys);
      block->addLayout(line);
      auto* divider = new QFrame(sheet);
      divider->setFixedHeight(1);
      divider->setStyleSheet(QStringLiteral("background: %1;").arg(css(TV::lineSoft)));
      block->addWidget(divider);
    }
    body->addLayout(block);
  }
  return sheet;
}

Sheet* makeAboutSheet(QWidget* parent, AboutHooks hooks) {
  auto* sheet = new Sheet(parent, 380, QStringLiteral("aboutSheet"));
  auto* body = sheet->body();
  body->setAlignment(Qt::AlignHCenter);
  body->addWidget(new NetworkLogo(42, NetworkLogo::Mode::colored, sheet), 0, Qt::AlignHCenter);
  body->addWidget(textLabel(QStringLiteral("Tolvane"), TV::Face::text, 20, TV::Weight::medium, TV::text, sheet), 0,
                  Qt::AlignHCenter);
  body->addWidget(textLabel(qtText(WindowModel::kTagline), TV::Face::text, 13, TV::Weight::regular, TV::text2, sheet), 0,
                  Qt::AlignHCenter);
  auto* version = textLabel(QString::fromStdString(hooks.version), TV::Face::mono, 11, TV::Weight::regular, TV::text3, sheet);
  version->setObjectName(QStringLiteral("version"));
  body->addWidget(version, 0, Qt::AlignHCenter);
  auto* divider = new QFrame(sheet);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(css(TV::lineSoft)));
  body->addWidget(divider);
  auto* links = new QVBoxLayout;
  links->setSpacing(8);
  for (const auto& link : WindowModel::aboutLinks()) {
    auto* item = new QPushButton(sheet);
    item->setObjectName(QStringLiteral("link"));
    // The button's own text stays empty, as the title is a label laid inside it, so its accessible
    // name has to be given here.
    item->setAccessibleName(qtText(link.title));
    item->setCursor(Qt::PointingHandCursor);
    item->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 6px; "
                                       "padding: 9px 12px; } QPushButton:focus { border-color: %3; }")
                            .arg(css(TV::panel2), css(TV::line), css(TV::blue)));
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(12, 9, 12, 9);
    row->addWidget(textLabel(qtText(link.title), TV::Face::text, 13, TV::Weight::regular, TV::text, item));
    row->addStretch(1);
    row->addWidget(symbolLabel("arrow-up-right", TV::text3, 11, item));
    // A push button's size hint comes from its own text and icon, not from a layout inside it, so
    // the row needs this floor to fit its label and margins.
    item->setMinimumHeight(36);
    const std::string url = WindowModel::websiteUrl(link.path);
    QObject::connect(item, &QPushButton::clicked, sheet, [open = hooks.openUrl, url] {
      if (open) open(url);  // the sheet stays open
    });
    links->addWidget(item);
  }
  body->addLayout(links);
  auto* close = button(QStringLiteral("Close"), ButtonStyle::ghost, sheet);
  QObject::connect(close, &QPushButton::clicked, sheet, &Sheet::finish);
  body->addSpacing(8);
  body->addWidget(close, 0, Qt::AlignHCenter);
  return sheet;
}

Sheet* makeFileVaultSheet(QWidget* parent, std::function<void()> openSettings) {
  auto* sheet = new Sheet(parent, 460, QStringLiteral("fileVaultSheet"));
  auto* body = sheet->body();
  auto* title = new QHBoxLayout;
  title->setSpacing(10);
  title->addWidget(symbolLabel("lock-open", TV::warning, 18, sheet));
  title->addWidget(textLabel(QStringLiteral("Turn on disk encryption to start earning"), TV::Face::text, 18,
                             TV::Weight::medium, TV::text, sheet));
  title->addStretch(1);
  body->addLayout(title);
  // fromUtf8() is needed because the text carries a character as raw UTF-8 bytes; QStringLiteral
  // would turn each byte into a character of its own.
  body->addWidget(paragraph(
      QString::fromUtf8("Customer files land on your computer while a job runs. Soon we'll only send them to computers "
                        "with an encrypted disk \xE2\x80\x94 so unless disk encryption is on, this computer will stop "
                        "receiving work and stop earning."),
      13, TV::text2, sheet));
  body->addWidget(paragraph(
      QString::fromUtf8("Encrypting the disk is done when the system is installed (LUKS); your distribution's guide "
                        "explains it. Nothing else to do afterwards \xE2\x80\x94 this computer keeps earning without "
                        "interruption once the system reports the disk as encrypted."),
      12, TV::text3, sheet));
  auto* row = buttonRow(body);
  auto* notNow = rowButton(row, QStringLiteral("Not now"), ButtonStyle::ghost, sheet);
  QObject::connect(notNow, &QPushButton::clicked, sheet, &Sheet::finish);
  auto* open = rowButton(row, QStringLiteral("Open encryption guide"), ButtonStyle::primary, sheet);
  // The hook runs before finish(), so it has returned by the time onClose is called. An empty hook
  // is skipped and the sheet still closes.
  QObject::connect(open, &QPushButton::clicked, sheet, [sheet, openSettings] {
    if (openSettings) openSettings();
    sheet->finish();
  });
  return sheet;
}

// requestPermission receives a callback to call once the user has answered. The callback carries
// no result, so the sheet closes the same way for yes and no; the caller has to learn the answer
// elsewhere.
Sheet* makeSpeechSheet(QWidget* parent, std::function<void(std::function<void()>)> requestPermission) {
  auto* sheet = new Sheet(parent, 420, QStringLiteral("speechSheet"));
  auto* body = sheet->body();
  body->addWidget(textLabel(QStringLiteral("New: speech-to-text jobs"), TV::Face::text, 18, TV::Weight::medium, TV::text, sheet));
  body->addWidget(paragraph(
      QString::fromUtf8("Tolvane can now complete speech transcription work on this computer \xE2\x80\x94 fully "
                        "on-device, audio never leaves your computer. It needs the on-device speech recognizer."),
      13, TV::text2, sheet));
  auto* row = buttonRow(body);
  auto* notNow = rowButton(row, QStringLiteral("Not now"), ButtonStyle::ghost, sheet);
  QObject::connect(notNow, &QPushButton::clicked, sheet, &Sheet::finish);
  auto* enable = rowButton(row, QStringLiteral("Enable"), ButtonStyle::primary, sheet);
  QObject::connect(enable, &QPushButton::clicked, sheet, [sheet, requestPermission] {
    // The sheet stays up until the answer comes.
    if (!requestPermission) {
      // With nobody to ask, no answer would come to close the sheet later.
      sheet->finish();
      return;
    }
    // The answer may arrive after the sheet was dismissed and deleted; the QPointer is null by
    // then and nothing happens. If the sheet is closed but still alive, finished_ keeps onClose
    // from repeating. finish() touches widgets, so the callback must be called on the GUI thread.
    requestPermission([guard = QPointer<Sheet>(sheet)] {
      if (guard) guard->finish();
    });
  });
  return sheet;
}

// Holds two panes in one body and shows one at a time. autoStart true opens on the downloading
// pane, false on the offer. Buttons are children of their pane, so hiding a pane takes them along
// and frees its room in the layout.
Sheet* makeLanguageSheet(QWidget* parent, bool autoStart) {
  auto* sheet = new Sheet(parent, 460, QStringLiteral("languageSheet"));
  auto* body = sheet->body();
  auto* offer = new QWidget(sheet);
  offer->setObjectName(QStringLiteral("offer"));
  auto* offerLayout = new QVBoxLayout(offer);
  offerLayout->setContentsMargins(0, 0, 0, 0);
  offerLayout->setSpacing(16);
  offerLayout->addWidget(textLabel(QStringLiteral("New: pre-download translation languages"), TV::Face::text, 18,
                                   TV::Weight::medium, TV::text, offer));
  offerLayout->addWidget(paragraph(
      QString::fromUtf8("Tolvane can pre-download common translation language packs now, so apple_translate jobs "
                        "targeting them complete right away instead of failing until downloaded. This runs in the "
                        "background \xE2\x80\x94 you can also do it later, one language at a time, from Settings "
                        "\xE2\x96\xB8 Languages."),
      13, TV::text2, offer));
  auto* offerRow = new QHBoxLayout;
  offerRow->addStretch(1);
  auto* notNow = rowButton(offerRow, QStringLiteral("Not now"), ButtonStyle::ghost, offer);
  auto* download = rowButton(offerRow, QStringLiteral("Download now"), ButtonStyle::primary, offer);
  offerLayout->addLayout(offerRow);

  auto* downloading = new QWidget(sheet);
  downloading->setObjectName(QStringLiteral("downloading"));
  auto* downloadingLayout = new QVBoxLayout(downloading);
  downloadingLayout->setContentsMargins(0, 0, 0, 0);
  downloadingLayout->setSpacing(16);
  // The languages card of the settings takes this place once it exists.
  downloadingLayout->addWidget(paragraph(QStringLiteral("Translation language downloads are listed in Settings."), 13,
                                         TV::text3, downloading));
  auto* doneRow = new QHBoxLayout;
  doneRow->addStretch(1);
  auto* done = rowButton(doneRow, QStringLiteral("Done"), ButtonStyle::primary, downloading);
  downloadingLayout->addLayout(doneRow);

  body->addWidget(offer);
  body->addWidget(downloading);
  offer->setVisible(!autoStart);
  downloading->setVisible(autoStart);
  QObject::connect(notNow, &QPushButton::clicked, sheet, &Sheet::finish);
  QObject::connect(done, &QPushButton::clicked, sheet, &Sheet::finish);
  QObject::connect(download, &QPushButton::clicked, sheet, [offer, downloading] {
    offer->hide();
    downloading->show();
  });
  return sheet;
}

// Reports one of two outcomes: the Switch button runs hooks.switchAccount, and every other way of
// closing runs hooks.keep through onClose.
Sheet* makeAccountSwitchSheet(QWidget* parent, const ShellAccountSwitch& pending, AccountSwitchHooks hooks) {
  auto* sheet = new Sheet(parent, 460, QStringLiteral("accountSwitchSheet"));
  auto* body = sheet->body();
  body->setContentsMargins(22, 22, 22, 22);
  body->setSpacing(14);
  const QString from = QString::fromStdString(pending.from);
  const QString to = QString::fromStdString(pending.to);
  body->addWidget(textLabel(QStringLiteral("Switch this computer to a different account?"), TV::Face::text, 15,
                            TV::Weight::medium, TV::text, sheet));
  body->addWidget(paragraph(QStringLiteral("This computer is signed in as ") + from +
                                QStringLiteral(". Continuing will sign it out and connect it as ") + to + QStringLiteral("."),
                            12, TV::text2, sheet));
  body->addWidget(paragraph(
      QStringLiteral("Earnings for work this computer completes from now on would go to ") + to + QStringLiteral("."), 12,
      TV::text2, sheet));
  auto* row = buttonRow(body);
  auto* keep = rowButton(row, QStringLiteral("Keep ") + from, ButtonStyle::ghost, sheet);
  keep->setObjectName(QStringLiteral("keep"));
  auto* switchButton = rowButton(row, QStringLiteral("Switch account"), ButtonStyle::primary, sheet);
  switchButton->setObjectName(QStringLiteral("switch"));
  switchButton->setDefault(true);
  // Return switches, Escape keeps.
  auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), sheet);
  QObject::connect(returnKey, &QShortcut::activated, switchButton, &QPushButton::click);
  // A flag shared by the Switch handler and onClose, which both hold copies of the pointer. It is
  // freed on destroyed, which QObject's destructor sends after the sheet's onClose and its child
  // buttons are gone, so neither can read it afterwards.
  bool* chosen = new bool(false);
  QObject::connect(sheet, &QObject::destroyed, [chosen] { delete chosen; });
  // The flag must be set before finish(), which runs onClose at once. On Switch, onClose finds
  // true and leaves keep alone; on Escape or Keep it finds false and calls keep.
  QObject::connect(switchButton, &QPushButton::clicked, sheet, [sheet, hooks, chosen] {
    *chosen = true;
    if (hooks.switchAccount) hooks.switchAccount();
    sheet->finish();
  });
  QObject::connect(keep, &QPushButton::clicked, sheet, &Sheet::finish);
  // The keep hook hangs on this assignment. A caller that sets its own onClose replaces it, and
  // has to call the old one from the new to keep that outcome reported.
  sheet->onClose = [hooks, chosen] {
    if (!*chosen && hooks.keep) hooks.keep();
  };
  return sheet;
}

// Done needs no hook of its own: a caller that wants to know about the closing sets onClose.
Sheet* makePlaceholderSheet(QWidget* parent, const QString& title, const QString& line) {
  auto* sheet = new Sheet(parent, 460, QStringLiteral("placeholderSheet"));
  auto* body = sheet->body();
  body->addWidget(textLabel(title, TV::Face::text, 18, TV::Weight::medium, TV::text, sheet));
  body->addWidget(paragraph(line, 13, TV::text2, sheet));
  auto* row = buttonRow(body);
  auto* done = rowButton(row, QStringLiteral("Done"), ButtonStyle::primary, sheet);
  QObject::connect(done, &QPushButton::clicked, sheet, &Sheet::finish);
  return sheet;
}

void styleAlert(QMessageBox& alert) {
  // The two qt_msgbox names are those Qt gives the box's text labels; the minimum width stops
  // short texts from making a narrow box.
  alert.setStyleSheet(QStringLiteral("QMessageBox { background: %1; } QMessageBox QLabel { color: %2; } "
                                     "QMessageBox QCheckBox { color: %3; } "
                                     "QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: 300px; }")
                          .arg(css(TV::panel), css(TV::text), css(TV::text2)));
  alert.setFont(ui::font(TV::Face::text, 12));
  // Reads the buttons and the default button as they are now, so setDefaultButton() must also come
  // before this call. A button added later is left unstyled.
  for (QAbstractButton* each : alert.buttons()) {
    auto* push = qobject_cast<QPushButton*>(each);
    if (!push) continue;
    const auto role = alert.buttonRole(push);
    // The role is tested before the default, so a destructive button looks destructive even when
    // it is the default. In the sign-out box Sign Out becomes destructive and Cancel, the default,
    // becomes primary.
    styleButton(push, role == QMessageBox::DestructiveRole ? ButtonStyle::destructive
                      : push == alert.defaultButton()      ? ButtonStyle::primary
                                                           : ButtonStyle::ghost);
  }
}

// Returns once the box is open, without waiting for the answer, which comes later through
// buttonClicked. The returned pointer dangles after the box closes, so a caller that keeps it
// should use a QPointer.
QMessageBox* openSignOutAlert(QWidget* parent, bool windowModal, std::function<void()> signOut) {
  auto* alert = new QMessageBox(parent);
  alert->setObjectName(QStringLiteral("signOutAlert"));
  if (windowModal) alert->setWindowModality(Qt::WindowModal);
  alert->setTextFormat(Qt::PlainText);
  alert->setText(QStringLiteral("Sign out?"));
  alert->setInformativeText(QStringLiteral("You'll need to sign in again to contribute compute."));
  QPushButton* confirm = alert->addButton(QStringLiteral("Sign Out"), QMessageBox::DestructiveRole);
  QPushButton* cancel = alert->addButton(QMessageBox::Cancel);
  // Cancel is both the default and the escape button, so Return on opening, Escape and closing the
  // box all leave the owner signed in.
  alert->setDefaultButton(cancel);
  alert->setEscapeButton(cancel);
  styleAlert(*alert);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(alert, &QMessageBox::buttonClicked, alert, [confirm, signOut = std::move(signOut)](QAbstractButton* clicked) {
    if (clicked == confirm && signOut) signOut();
  });
  alert->open();
  return alert;
}

}  // namespace tolvane::ui

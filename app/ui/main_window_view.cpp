/*
 * Builds the main window and keeps it in step with the app's state. Each ShellSnapshot handed to
 * update() is stored and decides which mode fills the window (sign-in, shell or hardware
 * requirement page), which overlays and footer texts appear, and what the current page is told.
 * Sheets run through one queue: other methods raise flags or change stored settings,
 * presentNextSheet() opens the first kind that wants() accepts, and sheetClosed() lowers its flag
 * and posts another look at the queue. Actions leave through the hooks, while the settings store
 * remembers across starts which prompts the owner has already answered.
 */
#include "app/ui/main_window_view.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <stdexcept>

#include "app/Models/generated_offering_policy.h"
#include "app/app_version.h"
#include "app/error_presenter.h"
#include "app/ui/command_palette.h"
#include "app/ui/dashboard_page.h"
#include "app/ui/earnings_page.h"
#include "app/ui/first_run_views.h"
#include "app/ui/provider_agreement_views.h"
#include "app/ui/required_update_view.h"
#include "app/ui/help_page.h"
#include "app/ui/jobs_page.h"
#include "app/ui/settings_page.h"
#include "app/ui/models_page.h"
#include "app/ui/feedback_sheet.h"
#include "app/ui/sheets.h"
#include "app/ui/sign_in_view.h"
#include "app/ui/theme.h"
#include "app/ui/toasts.h"
#include "app/ui/window_model.h"
#include "platform/defaults/defaults.h"

namespace tolvane::ui {

namespace {

// Seconds since 1970, the stored form of the disk-encryption snooze.
double unixSeconds(exec::WallTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// The switch has no default, so a compiler that checks enum switches can point at a page added
// without a symbol.
std::string_view symbolFor(AppRouter::Page page) {
  switch (page) {
    case AppRouter::Page::dashboard: return "gauge";
    case AppRouter::Page::earnings: return "dollar";
    case AppRouter::Page::jobs: return "list";
    case AppRouter::Page::models: return "cube";
    case AppRouter::Page::settings: return "gear";
    case AppRouter::Page::help: return "question";
  }
  // Reached only by a value outside the enumerators above; the row then still gets an icon.
  return "gauge";
}

// A sidebar row: symbol and title; the selected one on a raised fill with a
// blue bar at its leading edge. The whole row takes clicks.
class SidebarRow : public QAbstractButton {
 public:
  // The object name comes from the title in lower case, so a page titled "Jobs" gives "row-jobs".
  // Changing a title therefore changes the name the row is found by.
  SidebarRow(QWidget* parent, AppRouter::Page page) : QAbstractButton(parent), page_(page) {
    const QString title = qtText(pageTitle(page));
    setObjectName(QStringLiteral("row-") + title.toLower());
    setText(title);
    setAccessibleName(title);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(34);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // The checked state doubles as the selection that paintEvent() reads. The spoken description
  // changes with it, so a screen reader can tell the current page from the ones it could switch
  // to.
  void setSelected(bool selected) {
    setChecked(selected);
    setAccessibleDescription((selected ? QStringLiteral("Currently showing ") : QStringLiteral("Switch to ")) + text());
    update();
  }
  QSize sizeHint() const override { return {200, 34}; }

 protected:
  // The fill starts 6 pixels in, which leaves the leading edge free for the 2 pixel bar. In a 34
  // pixel row the 16 pixel bar starts at (34 - 16) / 2 = 9 and so sits centred.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    if (selected) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color(TV::panel2));
      painter.drawRoundedRect(QRectF(rect()).adjusted(6, 0, 0, 0), 6, 6);
      painter.setBrush(color(TV::blue));
      painter.drawRoundedRect(QRectF(0, (height() - 16) / 2.0, 2, 16), 1, 1);
    }
    if (hasFocus()) {
      painter.setPen(QPen(color(TV::withAlpha(TV::blue, 0.6)), 1));
      painter.setBrush(Qt::NoBrush);
      // The extra half pixel on each side puts the one pixel pen on pixel centres; on whole
      // coordinates the antialiased line would smear over two pixels.
      painter.drawRoundedRect(QRectF(rect()).adjusted(6.5, 0.5, -0.5, -0.5), 6, 6);
    }
    const TV::Color& ink = selected ? TV::text : TV::text2;
    // The device pixel ratio is passed so that the 16 pixel icon can be drawn sharply on a scaled
    // display.
    const QPixmap icon = symbol(symbolFor(page_), color(ink), 16, devicePixelRatioF());
    painter.drawPixmap(QPointF(6 + 10 + 1, (height() - 16) / 2.0), icon);
    painter.setPen(color(ink));
    painter.setFont(ui::font(TV::Face::text, 13, selected ? TV::Weight::medium : TV::Weight::regular));
    // The text starts at 6 + 10 + 18 + 10 = 44: the inset of the fill, a margin, the icon's 18
    // pixel slot and a gap. The icon is 16 wide and starts at 17, which centres it in that slot.
    painter.drawText(QRect(6 + 10 + 18 + 10, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  AppRouter::Page page_;
};

// A page that comes with a later version: its title and one plain line.
QWidget* placeholderPage(AppRouter::Page page, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setObjectName(QStringLiteral("placeholder-") + qtText(pageTitle(page)).toLower());
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(8);
  column->addWidget(textLabel(qtText(pageTitle(page)), TV::Face::text, 22, TV::Weight::medium, TV::text, widget));
  column->addWidget(textLabel(QStringLiteral("This page is on its way."), TV::Face::text, 13, TV::Weight::regular,
                              TV::text3, widget));
  // The stretch takes the spare height, so the two labels stay at the top.
  column->addStretch(1);
  return widget;
}

// A widget that paints its whole area in one colour, fixed at construction. It serves as the
// ground for the shell, the bars, the sidebar and the page area.
class Background : public QWidget {
 public:
  Background(QWidget* parent, TV::Color fill) : QWidget(parent), fill_(fill) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), color(fill_));
  }

 private:
  TV::Color fill_;
};

}  // namespace

// The order matters here. The option defaults come first because buildShell() ends by making the
// first page through options_.makePage. The palette and the toast host come last: they are direct
// children of the window outside its layout, and a later sibling is stacked above an earlier one,
// so both lie over the modes.
MainWindowView::MainWindowView(QWidget* parent, DesktopAppHooks& hooks, defaults::Defaults& settings, Options options)
    : QWidget(parent), hooks_(hooks), settings_(settings), options_(std::move(options)) {
  // Later code calls hooks_.clock->wallNow() without a check, for the page timestamps and the
  // disk-encryption snooze, so a missing clock is refused at once.
  if (!hooks_.clock) throw std::invalid_argument("the window needs the app's clock");
  setObjectName(QStringLiteral("mainWindowView"));
  // A caller may supply its own page factory; this one is used only when none was given. The page
  // it returns becomes a child of the page area.
  if (!options_.makePage) {
    options_.makePage = [this](AppRouter::Page page, QWidget* parent) -> QWidget* {
      switch (page) {
        case AppRouter::Page::dashboard:
          return new DashboardPage(parent, {hooks_.togglePause, hooks_.loadEarnings, hooks_.consumeEmailPrompt,
                                            [this](QWidget* over) { return makeVerifyEmailSheet(over); }});
        case AppRouter::Page::earnings:
          return new EarningsPage(parent, {hooks_.loadEarnings, hooks_.openExternalUrl,
                                           [this] { selectPage(AppRouter::Page::settings); }});
        case AppRouter::Page::jobs:
          return new JobsPage(parent, JobsPage::Hooks{hooks_.loadEarnings, hooks_.clearJobHistory,
                                                      [this] { return Instant::fromWallTime(hooks_.clock->wallNow()); }, {}});
        case AppRouter::Page::help:
          return new HelpPage(parent, HelpPage::Hooks{hooks_.openExternalUrl,
                                                      [this] {
                                                        // Posted to the event loop, so the feedback sheet
                                                        // opens after the help page's own handler has
                                                        // returned. Passing the window as context drops the
                                                        // call if the window is destroyed first.
                                                        QTimer::singleShot(0, this, [this] { notice(QStringLiteral("tv.openFeedback")); });
                                                      },
                                                      [this] { replayTour(); }, appVersion(), {}});
        case AppRouter::Page::settings:
          // Without a settings service there is nothing for the page to work on, so the
          // placeholder stands in for it.
          if (!hooks_.settingsService) return placeholderPage(page, parent);
          return new SettingsPage(parent, SettingsPage::Hooks{hooks_.settingsService, hooks_.openExternalUrl,
                                                              [this] {
                                                                // Posted because selecting another page replaces the
                                                                // settings page; its handler gets to return first.
                                                                QTimer::singleShot(0, this, [this] { selectPage(AppRouter::Page::models); });
                                                              },
                                                              {},
                                                              [this] { return Instant::fromWallTime(hooks_.clock->wallNow()); }});
        case AppRouter::Page::models:
          return new ModelsPage(parent, ModelsPage::Hooks{hooks_.models, hooks_.saveRoutineConfig});
        default: return placeholderPage(page, parent);
      }
    };
  }
  // By default the generated policy decides which workload ids are on offer. isOffered() asks this
  // function each time, so the speech and language prompts follow it.
  if (!options_.offered) {
    options_.offered = [](const std::string& id) { return GeneratedOfferingPolicy::offeredWorkloadIDs().contains(id); };
  }
  // Linux asks the owner nothing for on-device speech: never undetermined.
  if (!options_.speechUndetermined) options_.speechUndetermined = [] { return false; };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  modes_ = new QStackedWidget(this);
  layout->addWidget(modes_);
  signIn_ = new SignInView(modes_, hooks_);
  modes_->addWidget(signIn_);
  buildShell();
  modes_->addWidget(shell_);
  // Sign-in is the starting mode. The first update() picks the mode again even if the signed-in
  // state has not changed.
  modes_->setCurrentWidget(signIn_);
  // The reading is taken once and kept in hardware_. What can still change gateOpen() afterwards
  // is the stored enrolment key, which is read again on each call.
  hardware_ = hooks_.hardware ? hooks_.hardware() : HardwareRequirement::evaluateThisMachine(hooks_.clock);
  requirement_ = new HardwareRequirementPage(modes_, hardware_);
  modes_->addWidget(requirement_);

  palette_ = new CommandPalette(
      this, CommandPalette::Hooks{
                [this] { closePalette(); },
                [this](AppRouter::Page page) { selectPage(page); },
                [this] {
                  if (hooks_.signOut) hooks_.signOut();  // no confirmation from the palette
                },
                [this] {
                  if (hooks_.checkForUpdates) hooks_.checkForUpdates();
                },
                [this](const std::string& url) {
                  if (hooks_.openExternalUrl) hooks_.openExternalUrl(url);
                },
                [this](const QString& name) {
                  // Posted after the palette is gone, as the notice centre would deliver it.
                  QTimer::singleShot(0, this, [this, name] { notice(name); });
                }});
  // Stays hidden until openPalette(), which also fits it to the window.
  palette_->hide();
  toasts_ = new ToastHost(this);
}

// The close action is cleared before the sheet is deleted, because it reaches into this window's
// members and posts further work, which must not happen while the window is being torn down.
MainWindowView::~MainWindowView() {
  if (sheet_) {
    sheet_->onClose = nullptr;
    delete sheet_;
  }
}

// Stacks the two notice bars above a row made of the sidebar and the page area. The page area has
// the stretch, so it takes the width the sidebar leaves.
void MainWindowView::buildShell() {
  shell_ = new Background(modes_, TV::bg);
  shell_->setObjectName(QStringLiteral("shell"));
  auto* column = new QVBoxLayout(shell_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  legacyBar_ = new Background(shell_, TV::panel2);
  auto* legacyRow = new QHBoxLayout(legacyBar_);
  legacyRow->setContentsMargins(14, 8, 14, 8);
  legacyRow->addWidget(symbolLabel("exclamation", TV::warning, 11, legacyBar_));
  auto* legacyText = textLabel(qtText(HardwareRequirement::kLegacyNotice), TV::Face::text, 11.5, TV::Weight::regular,
                               TV::text2, legacyBar_);
  legacyText->setWordWrap(true);
  legacyRow->addWidget(legacyText, 1);
  // Hidden until a snapshot reports the legacy architecture.
  legacyBar_->hide();
  column->addWidget(legacyBar_);
  agreementBar_ = new ProviderAgreementBar(shell_, [this] {
    // Lifts the hold that sheetClosed() set. Without this, wants() would keep refusing the
    // agreement sheet although the owner has just asked to see it again.
    agreementClosing_ = false;
    if (hooks_.reviewAgreement) hooks_.reviewAgreement();
  });
  column->addWidget(agreementBar_);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  sidebar_ = buildSidebar();
  row->addWidget(sidebar_);
  pageArea_ = new Background(shell_, TV::bg);
  auto* pageLayout = new QVBoxLayout(pageArea_);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  row->addWidget(pageArea_, 1);
  column->addLayout(row, 1);
  // Comes last because it marks the sidebar rows and adds a page to the page area's layout, so
  // both must exist by now.
  showPage();
}

// From top to bottom: the brand, one row for each page, a stretch that pushes the rest down, and
// the status card with the account actions.
QWidget* MainWindowView::buildSidebar() {
  auto* bar = new Background(shell_, TV::panel);
  bar->setObjectName(QStringLiteral("sidebar"));
  bar->setMinimumWidth(200);
  bar->setMaximumWidth(260);
  bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  bar->resize(220, bar->height());
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 0, 0, 14);
  column->setSpacing(0);

  auto* brand = new QHBoxLayout;
  brand->setContentsMargins(14, 14, 14, 18);
  brand->setSpacing(8);
  brand->addWidget(new NetworkLogo(20, NetworkLogo::Mode::colored, bar));
  brand->addWidget(textLabel(QStringLiteral("Tolvane"), TV::Face::text, 13, TV::Weight::medium, TV::text, bar));
  brand->addStretch(1);
  column->addLayout(brand);

  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(2, 0, 8, 0);
  rows->setSpacing(2);
  for (std::size_t i = 0; i < AppRouter::kAllPages.size(); ++i) {
    const auto page = AppRouter::kAllPages[i];
    auto* item = new SidebarRow(bar, page);
    // rows_[i] must belong to kAllPages[i]: showPage() and sidebarRow() pair the two by index.
    rows_[i] = item;
    // The page is captured by value, since the loop variable is gone by the time of a click.
    connect(item, &QAbstractButton::clicked, this, [this, page] { selectPage(page); });
    rows->addWidget(item);
  }
  column->addLayout(rows);
  column->addStretch(1);

  auto* footer = new Card(bar, 10, TV::panel2, 8);
  footer->setObjectName(QStringLiteral("statusFooter"));
  footer->contentLayout()->setSpacing(8);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(8);
  // Until the first snapshot arrives the footer shows the disconnected look.
  const auto look = WindowModel::footerStatus(ConnectionStatus::disconnected);
  footerDot_ = new Dot(look.dot, 6, look.pulse, footer);
  statusRow->addWidget(footerDot_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  footerStatus_ = textLabel(QString::fromStdString(look.text), TV::Face::text, 11, TV::Weight::medium, TV::text, footer);
  footerStatus_->setObjectName(QStringLiteral("footerStatus"));
  texts->addWidget(footerStatus_);
  footerEmail_ = textLabel(QString(), TV::Face::mono, 10, TV::Weight::regular, TV::text3, footer);
  footerEmail_->setObjectName(QStringLiteral("footerEmail"));
  // The address and the account row below start hidden; update() shows both together once a
  // snapshot carries an email.
  footerEmail_->hide();
  texts->addWidget(footerEmail_);
  statusRow->addLayout(texts, 1);
  footer->contentLayout()->addItem(statusRow);

  accountRow_ = new QWidget(footer);
  auto* account = new QHBoxLayout(accountRow_);
  account->setContentsMargins(0, 2, 0, 0);
  account->setSpacing(8);
  auto* accountButton = button(QStringLiteral("Account"), ButtonStyle::plain, accountRow_);
  accountButton->setObjectName(QStringLiteral("account"));
  accountButton->setFont(ui::font(TV::Face::text, 11, TV::Weight::medium));
  accountButton->setAccessibleDescription(QStringLiteral("Open account settings"));
  connect(accountButton, &QPushButton::clicked, this, [this] { selectPage(AppRouter::Page::settings); });
  account->addWidget(accountButton);
  account->addStretch(1);
  auto* signOut = button(QStringLiteral("Sign out"), ButtonStyle::plain, accountRow_);
  signOut->setObjectName(QStringLiteral("signOut"));
  signOut->setFont(ui::font(TV::Face::text, 11, TV::Weight::medium));
  // Recolours the label by swapping one colour for another in the style text that button()
  // produced. If the plain style stops using TV::text2, the replacement finds nothing and the
  // label keeps its ordinary colour.
  signOut->setStyleSheet(signOut->styleSheet().replace(css(TV::text2), css(TV::negative)));
  signOut->setAccessibleDescription(QStringLiteral("Sign out of Tolvane on this computer"));
  connect(signOut, &QPushButton::clicked, this, [this] { confirmSignOut(); });
  account->addWidget(signOut);
  accountRow_->hide();
  footer->contentLayout()->addWidget(accountRow_);

  auto* footerInset = new QHBoxLayout;
  footerInset->setContentsMargins(14, 0, 14, 0);
  footerInset->addWidget(footer);
  column->addLayout(footerInset);
  return bar;
}

// Takes in a new state. The old signed-in flag, the old disk-encryption value and whether a
// snapshot was seen before are saved first, because the checks below compare against them after
// snapshot_ has been overwritten.
void MainWindowView::update(const ShellSnapshot& snapshot) {
  const bool wasSignedIn = signedIn_;
  const std::string oldFileVault = snapshot_.fileVault;
  const bool hadSnapshot = seenSnapshot_;
  snapshot_ = snapshot;
  seenSnapshot_ = true;
  signedIn_ = snapshot.signedIn;

  signIn_->setStatusError(snapshot.statusError);
  // The mode is switched only when the signed-in state changes or on the first snapshot. Repeated
  // snapshots with the same state therefore do not reset the sign-in form while the owner is
  // typing.
  if (signedIn_ != wasSignedIn || !hadSnapshot) {
    modes_->setCurrentWidget(signedIn_ ? shell_ : static_cast<QWidget*>(signIn_));
    if (!signedIn_) {
      signIn_->reset();
      closePalette();
    }
    // A hidden window skips this; showEvent() calls appeared() once it is shown.
    if (signedIn_ && isVisible()) appeared();
  }
  legacyBar_->setVisible(snapshot.isLegacyArch);
  // Runs after the mode switch above, so a closed hardware gate has the last word and puts the
  // requirement page back over the shell or the sign-in view.
  showFirstRun();
  // Laid over the whole window, the welcome moment included, while the
  // policy requires an update.
  if (snapshot.updateRequired && snapshot.updatePolicy) {
    // Built on first need and then reused: later snapshots refresh it, and a lifted requirement
    // only hides it.
    if (!requiredUpdate_) {
      requiredUpdate_ = new RequiredUpdateView(
          this, {[this] {
                   if (hooks_.retryRequiredUpdate) hooks_.retryRequiredUpdate();
                 },
                 [this] {
                   if (hooks_.openExternalUrl) hooks_.openExternalUrl(WindowModel::websiteUrl("/download"));
                 }});
    }
    requiredUpdate_->show(*snapshot.updatePolicy, snapshot.activeTasks, snapshot.requiredCheckError);
  } else if (requiredUpdate_) {
    requiredUpdate_->hide();
  }

  const auto look = WindowModel::footerStatus(snapshot.status);
  footerStatus_->setText(QString::fromStdString(look.text));
  // Why the provider is offline, where the owner looks for it.
  const QString reason = snapshot.statusError ? QString::fromStdString(*snapshot.statusError) : QString();
  footerStatus_->setToolTip(reason);
  footerStatus_->setAccessibleDescription(reason);
  footerDot_->set(look.dot, look.pulse);
  footerEmail_->setText(snapshot.email ? QString::fromStdString(*snapshot.email) : QString());
  footerEmail_->setVisible(snapshot.email.has_value());
  accountRow_->setVisible(snapshot.email.has_value());

  // The disk-encryption observer acts on a change only, not on the first value.
  if (hadSnapshot && snapshot.fileVault != oldFileVault && snapshot.fileVault == "off" &&
      unixSeconds(hooks_.clock->wallNow()) >= settings_.doubleValue(kFileVaultSnoozedUntil)) {
    showFileVaultPrompt_ = true;
  }
  // The account switch's sheet follows the pending item.
  if (accountSwitchShown_ && (!snapshot.accountSwitch || snapshot.accountSwitch->id != *accountSwitchShown_) &&
      sheetKind_ == SheetKind::accountSwitch && sheet_) {
    accountSwitchShown_.reset();
    dropSheet();
  }
  presentNextSheet();
  // Only pages that implement SnapshotPage are told; the cast gives null for a placeholder, which
  // needs no state.
  if (auto* page = dynamic_cast<SnapshotPage*>(pageWidget_)) page->showSnapshot(snapshot_);
}

// The hook hears about each selection, even of the page already showing. The page widget is
// rebuilt only on a real change, so choosing the same page again keeps what the owner has entered
// there.
void MainWindowView::selectPage(AppRouter::Page page) {
  const bool changed = page != page_;
  page_ = page;
  if (hooks_.selectPage) hooks_.selectPage(page);
  if (changed || !pageWidget_) showPage();
}

void MainWindowView::showPage() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // The downcast holds because buildSidebar() puts nothing but SidebarRow objects into rows_.
    if (rows_[i]) static_cast<SidebarRow*>(rows_[i])->setSelected(AppRouter::kAllPages[i] == page_);
  }
  // A fresh page view each time.
  if (pageWidget_) pageWidget_->deleteLater();
  pageWidget_ = options_.makePage(page_, pageArea_);
  pageArea_->layout()->addWidget(pageWidget_);
  // A new page gets the latest state at once instead of waiting for the next update. Before the
  // first snapshot there is nothing real to show, so it is left alone.
  if (auto* page = dynamic_cast<SnapshotPage*>(pageWidget_); page && seenSnapshot_) page->showSnapshot(snapshot_);
}

// Gives null for a page that is not in kAllPages.
QAbstractButton* MainWindowView::sidebarRow(AppRouter::Page page) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (AppRouter::kAllPages[i] == page) return rows_[i];
  }
  return nullptr;
}

bool MainWindowView::paletteOpen() const { return palette_->isVisible(); }
// isHidden() tells whether the sidebar itself was hidden. isVisible() would also be false while
// the sign-in view is in front or the window is not shown, and would report a collapse that never
// took place.
bool MainWindowView::sidebarCollapsed() const { return sidebar_->isHidden(); }

// Sheet requests only raise a flag, which stays up while another sheet is open or nobody is signed
// in. If feedback is asked for while the about sheet is open, it follows when that one closes. An
// unknown name raises nothing, and only the queue is looked at.
void MainWindowView::notice(const QString& name) {
  if (name == QLatin1String("tv.openPalette")) {
    openPalette();
  } else if (name == QLatin1String("tv.toggleSidebar")) {
    sidebar_->setVisible(sidebar_->isHidden());
  } else if (name == QLatin1String("tv.showShortcuts")) {
    shortcutsOpen_ = true;
  } else if (name == QLatin1String("tv.showAbout")) {
    aboutOpen_ = true;
  } else if (name == QLatin1String("tv.openFeedback")) {
    feedbackOpen_ = true;
  }
  presentNextSheet();
}

void MainWindowView::openPalette() {
  if (!signedIn_) return;  // the palette belongs to the signed-in window
  palette_->setGeometry(rect());
  palette_->open();
}

void MainWindowView::closePalette() {
  // The check covers a call made before the constructor has built the palette.
  if (palette_) palette_->hide();
}

void MainWindowView::postToast(const Toast& toast) { toasts_->post(toast); }

// The overlays are not in a layout, so each one that exists is fitted to the window by hand.
void MainWindowView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (palette_) palette_->setGeometry(rect());
  if (welcome_) welcome_->setGeometry(rect());
  if (requiredUpdate_) requiredUpdate_->setGeometry(rect());
  if (toasts_) toasts_->place();
}

// rootAppeared() goes first, so the welcome moment is settled before appeared() raises its
// prompts. Both can run again whenever the window is shown again.
void MainWindowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  rootAppeared();
  if (signedIn_) appeared();
}

// While an alert is held, a further click on the button does nothing, so alerts cannot pile up.
// Signing out happens only through the alert's callback.
void MainWindowView::confirmSignOut() {
  if (signOutAlert_) return;
  signOutAlert_ = openSignOutAlert(this, true, [this] {
    if (hooks_.signOut) hooks_.signOut();
  });
}

// ---- Sheets and the first-run chain.

bool MainWindowView::isOffered(const std::string& workload) const { return options_.offered(workload); }

// Until onboarding is complete, only the queue is looked at, and the speech and language prompts
// are not raised here. They are for an owner who finished onboarding without having answered them.
void MainWindowView::appeared() {
  if (!settings_.boolValue(kOnboardingComplete)) {
    presentNextSheet();
    return;
  }
  if (isOffered("speech_transcribe") && options_.speechUndetermined()) showSpeechCatchup_ = true;
  if (isOffered("apple_translate") && !settings_.boolValue(kLanguagePromptShown)) {
    // Tells this catch-up prompt apart from the one onboardingDone() raises, where the owner has
    // already allowed the download and the flag is true.
    languageAutoStart_ = false;
    showLanguageDownload_ = true;
  }
  presentNextSheet();
}

// There is no separate flag for the tour: wants() reads the stored completion value, so setting it
// to false is what brings the onboarding sheet back.
void MainWindowView::replayTour() {
  try {
    settings_.set(kOnboardingComplete, defaults::Value(false));
  } catch (const std::exception&) {
    return;  // not stored: the tour would not stay asked for
  }
  presentNextSheet();
}

// Records the end of onboarding. The language prompt counts as shown even if the owner declined
// the download, so appeared() does not offer it again; the sheet itself is raised only when the
// download was allowed.
void MainWindowView::onboardingDone(bool allowLanguageDownload) {
  try {
    settings_.set(kOnboardingComplete, defaults::Value(true));
    if (isOffered("apple_translate")) {
      settings_.set(kLanguagePromptShown, defaults::Value(true));
      if (allowLanguageDownload) {
        languageAutoStart_ = true;
        showLanguageDownload_ = true;
      }
    }
  } catch (const std::exception&) {
    // Not remembered: the chain asks again at the next start.
  }
}

// Tells whether a kind of sheet has a reason to be open now. It only reads state, so
// presentNextSheet() can go through all the kinds without side effects.
bool MainWindowView::wants(SheetKind kind) const {
  switch (kind) {
    case SheetKind::shortcuts: return shortcutsOpen_;
    case SheetKind::accountSwitch:
      // The snapshot may still carry an item just after the owner has answered it. After an answer
      // to id A, a pending A is refused here while a new id B is accepted.
      return snapshot_.accountSwitch.has_value() && snapshot_.accountSwitch->id != answeredSwitch_;
    case SheetKind::about: return aboutOpen_;
    case SheetKind::feedback: return feedbackOpen_;
    case SheetKind::onboarding: return signedIn_ && !settings_.boolValue(kOnboardingComplete);
    case SheetKind::fileVault: return showFileVaultPrompt_;
    case SheetKind::speech: return isOffered("speech_transcribe") && showSpeechCatchup_;
    case SheetKind::language: return isOffered("apple_translate") && showLanguageDownload_;
    case SheetKind::agreement:
      // agreementClosing_ holds the sheet back between the owner's dismissal and the snapshot that
      // confirms it; without it the old snapshot would open the sheet again at once.
      return snapshot_.firstRun && snapshot_.firstRun->agreement.isSheetPresented && !agreementClosing_;
  }
  return false;
}

void MainWindowView::presentNextSheet() {
  // One sheet at a time; the first raised flag in attachment order goes next.
  if (sheet_ || !signedIn_ || !gateOpen()) return;
  // The order of this list is the priority. With the about and feedback flags both raised, about
  // opens first and feedback after it closes.
  for (const auto kind : {SheetKind::shortcuts, SheetKind::accountSwitch, SheetKind::about, SheetKind::feedback,
                          SheetKind::onboarding, SheetKind::agreement, SheetKind::fileVault, SheetKind::speech,
                          SheetKind::language}) {
    if (!wants(kind)) continue;
    Sheet* made = buildSheet(kind);
    // The builder may have set a close action of its own. It is kept and run first, ahead of the
    // window's bookkeeping.
    auto inner = made->onClose;
    made->onClose = [this, kind, inner, made] {
      if (inner) inner();
      // Guards against clearing a different sheet that has become the current one in the meantime.
      if (sheet_ == made) {
        sheet_ = nullptr;
        sheetKind_.reset();
      }
      // Deleted later because this action can be running inside the sheet's own code.
      made->deleteLater();
      sheetClosed(kind);
    };
    // Recorded before open(), so a call to presentNextSheet() during the opening finds a sheet in
    // place and returns.
    sheet_ = made;
    sheetKind_ = kind;
    made->open();
    return;
  }
}

// Makes the widget for a kind that wants() has just accepted. The account switch depends on that,
// since its pending item is read here without a check.
Sheet* MainWindowView::buildSheet(SheetKind kind) {
  switch (kind) {
    case SheetKind::shortcuts: return makeShortcutsSheet(this);
    case SheetKind::accountSwitch: {
      // Remembered for two later uses: update() compares it with the pending item, and
      // sheetClosed() stores it as answered.
      accountSwitchShown_ = snapshot_.accountSwitch->id;
      return makeAccountSwitchSheet(this, *snapshot_.accountSwitch,
                                    AccountSwitchHooks{[this] {
                                                         if (hooks_.keepAccount) hooks_.keepAccount();
                                                       },
                                                       [this] {
                                                         if (hooks_.confirmAccountSwitch) hooks_.confirmAccountSwitch();
                                                       }});
    }
    case SheetKind::about: {
      // An empty or "unknown" version is passed on as no value, so the word "unknown" is not
      // treated as a version number.
      const std::string version = appVersion();
      return makeAboutSheet(this, AboutHooks{hooks_.openExternalUrl,
                                             WindowModel::aboutVersion(version == "unknown" || version.empty()
                                                                           ? std::nullopt
                                                                           : std::optional<std::string>(version),
                                                                       std::nullopt)});
    }
    case SheetKind::feedback:
      return new FeedbackSheet(this, FeedbackSheet::Hooks{hooks_.sendFeedback, hooks_.feedbackContext});
    case SheetKind::onboarding:
      return new OnboardingSheet(
          this, OnboardingSheet::Hooks{[this](std::string_view id) { return isOffered(std::string(id)); },
                                       [this] {
                                         if (hooks_.requestNotificationPermission) hooks_.requestNotificationPermission();
                                       },
                                       // Linux asks the owner nothing for on-device speech.
                                       [] {},
                                       [this] {
                                         // A failed write is swallowed, so onboarding can go on.
                                         try {
                                           settings_.set(kSpeechPromptShown, defaults::Value(true));
                                         } catch (const std::exception&) {
                                         }
                                       },
                                       [this](bool wantsLanguages) { onboardingDone(wantsLanguages); }});
    case SheetKind::agreement: {
      auto* sheet = new ProviderAgreementSheet(
          this, ProviderAgreementSheet::Hooks{hooks_.acceptAgreement, [this] {
                                                // The pending agreement's full text in the browser.
                                                const auto& agreement = snapshot_.firstRun;
                                                // The state is read at the click, not when the sheet
                                                // was built, so the link follows the latest
                                                // snapshot, and nothing opens if no agreement is
                                                // pending.
                                                if (agreement && agreement->agreement.pending && hooks_.openExternalUrl) {
                                                  hooks_.openExternalUrl(agreement->agreement.pending->url);
                                                }
                                              }});
      // Draws the present state at once; showFirstRun() redraws the sheet only when the next
      // snapshot arrives.
      if (snapshot_.firstRun) sheet->draw(snapshot_.firstRun->agreement);
      return sheet;
    }
    case SheetKind::fileVault:
      return makeFileVaultSheet(this, [this] {
        if (hooks_.openExternalUrl) hooks_.openExternalUrl(WindowModel::websiteUrl("/docs/disk-encryption"));
      });
    case SheetKind::speech:
      // There is no permission to wait for, so the answer is given straight away.
      return makeSpeechSheet(this, [](std::function<void()> answered) { answered(); });
    case SheetKind::language: return makeLanguageSheet(this, languageAutoStart_);
  }
  return makePlaceholderSheet(this, QString(), QString());
}

// Lowers whatever made wants() accept this kind. If it stayed up, the queue would open the same
// sheet again immediately.
void MainWindowView::sheetClosed(SheetKind kind) {
  try {
    switch (kind) {
      case SheetKind::shortcuts: shortcutsOpen_ = false; break;
      case SheetKind::accountSwitch:
        // Copied before the reset, because wants() needs the id to refuse an item that has been
        // answered.
        answeredSwitch_ = accountSwitchShown_;
        accountSwitchShown_.reset();
        break;
      case SheetKind::about: aboutOpen_ = false; break;
      case SheetKind::feedback: feedbackOpen_ = false; break;
      case SheetKind::onboarding:
        // Dismissed by the window itself: onboarding still counts as done.
        if (!settings_.boolValue(kOnboardingComplete)) onboardingDone(false);
        break;
      case SheetKind::agreement:
        agreementClosing_ = true;
        if (hooks_.dismissAgreement) hooks_.dismissAgreement();
        break;
      case SheetKind::fileVault:
        // Stores the end of the snooze, not its start. With a clock at 1000 and a snooze of 500,
        // 1500 is stored and update() stays quiet until then.
        settings_.set(kFileVaultSnoozedUntil, defaults::Value(unixSeconds(hooks_.clock->wallNow()) + kFileVaultSnooze));
        showFileVaultPrompt_ = false;
        break;
      case SheetKind::speech:
        settings_.set(kSpeechPromptShown, defaults::Value(true));
        showSpeechCatchup_ = false;
        break;
      case SheetKind::language:
        settings_.set(kLanguagePromptShown, defaults::Value(true));
        showLanguageDownload_ = false;
        break;
    }
  } catch (const std::exception&) {
    // Each setting above is written before its flag is lowered, so a failed write skips the
    // lowering. Clearing all three flags here keeps a store that cannot be written from bringing
    // the same prompt back again and again.
    showFileVaultPrompt_ = showSpeechCatchup_ = showLanguageDownload_ = false;
  }
  // The account switch's flag lives in the view model: wait for its answer.
  if (kind == SheetKind::accountSwitch) return;
  // Posted, so the closing sheet's handler has returned before the next sheet opens. After an
  // account switch, the next update() looks at the queue instead.
  QTimer::singleShot(0, this, [this] { presentNextSheet(); });
}

// ---- The first run.

WelcomeMomentView* MainWindowView::welcomeMoment() const { return welcome_; }

// Callers must have checked that a sheet is open, since sheet_ is used at once. The members are
// cleared before finish(), so code reached from there no longer sees this sheet as the current
// one.
void MainWindowView::dropSheet() {
  // Closed by the state it follows, not by the owner: its close action is not run.
  sheet_->onClose = nullptr;
  Sheet* closing = sheet_;
  sheet_ = nullptr;
  sheetKind_.reset();
  closing->finish();
  closing->deleteLater();
}

// The stored enrolment flag is read afresh each time, so a change to it takes effect at the next
// check without a restart.
bool MainWindowView::gateOpen() const {
  return HardwareRequirement::gateOpen(hardware_, settings_.boolValue(HardwareRequirement::kHasEnrolledKey));
}

void MainWindowView::showFirstRun() {
  // Below the requirement the page is the whole window; an enrolment the
  // coordinator refuses for it closes the gate at once.
  if (!gateOpen()) {
    modes_->setCurrentWidget(requirement_);
    closePalette();
  } else if (modes_->currentWidget() == requirement_) {
    modes_->setCurrentWidget(signedIn_ ? shell_ : static_cast<QWidget*>(signIn_));
  }
  const ProviderAgreementState agreement = snapshot_.firstRun ? snapshot_.firstRun->agreement : ProviderAgreementState{};
  agreementBar_->draw(agreement);
  // The snapshot now agrees that the sheet is closed, so the hold can end and a later request may
  // open it again.
  if (!agreement.isSheetPresented) agreementClosing_ = false;
  if (sheetKind_ == SheetKind::agreement && sheet_) {
    if (agreement.isSheetPresented) {
      // sheetKind_ is set together with sheet_, so the agreement kind vouches for the type of this
      // cast.
      static_cast<ProviderAgreementSheet*>(sheet_.data())->draw(agreement);
    } else {
      // The center closed it (nothing open any more).
      dropSheet();
    }
  }
  // The dashboard's verification page ends once the address is verified.
  if (snapshot_.firstRun && snapshot_.firstRun->emailVerified) {
    // Another page may be showing, or the dashboard may have no verification sheet open; both
    // casts then give null and nothing happens.
    if (auto* dashboard = dynamic_cast<DashboardPage*>(pageWidget_)) {
      if (auto* page = dynamic_cast<VerifyEmailSheet*>(dashboard->verifySheet())) page->verified();
    }
  }
}

Sheet* MainWindowView::makeVerifyEmailSheet(QWidget* parent) {
  std::optional<std::string> email;
  // The address is passed on only when there is a session; otherwise the sheet receives none.
  if (snapshot_.firstRun && snapshot_.firstRun->hasSession) email = snapshot_.firstRun->email;
  return new VerifyEmailSheet(parent, email,
                              VerifyEmailSheet::Hooks{hooks_.verifyEmail, hooks_.resendVerification,
                                                      hooks_.checkEmailVerified, [](const std::string& raw) {
                                                        return ErrorPresenter::present(raw).message;
                                                      }});
}

// Decides whether the welcome moment plays when the window is shown. It can be called repeatedly,
// since a moment that is running or finished stops it early.
void MainWindowView::rootAppeared() {
  // An owner already signed in when this version first starts never sees the moment.
  if (signedIn_ && !settings_.boolValue(WelcomeMoment::kSeenKey)) {
    try {
      settings_.set(WelcomeMoment::kSeenKey, defaults::Value(true));
    } catch (const std::exception&) {
    }
    // Set even if the write failed, so the moment stays away for the rest of this run.
    welcomeFinished_ = true;
  }
  // A closed gate leaves without recording anything, so the moment can still play at a later
  // showing once the gate is open.
  if (welcome_ || welcomeFinished_ || !gateOpen() || settings_.boolValue(WelcomeMoment::kSeenKey)) return;
  welcome_ = new WelcomeMomentView(this, [this] {
    welcomeFinished_ = true;
    try {
      settings_.set(WelcomeMoment::kSeenKey, defaults::Value(true));
    } catch (const std::exception&) {
      // Not remembered: it plays again at the next start.
    }
    // This runs as the view's own callback, so the view is deleted later, and the pointer is
    // cleared so that resizeEvent() leaves it alone.
    if (welcome_) welcome_->deleteLater();
    welcome_ = nullptr;
    // The keyboard goes back where the sign-in view starts it.
    if (!signedIn_ && signIn_->emailField()->text().isEmpty()) signIn_->emailField()->setFocus(Qt::OtherFocusReason);
  });
  // Fitted by hand, as it is in no layout, and raised above the modes. It starts only after it has
  // been shown.
  welcome_->setGeometry(rect());
  welcome_->raise();
  welcome_->show();
  welcome_->start();
}

}  // namespace tolvane::ui

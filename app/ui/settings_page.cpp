/*
 * Draws the settings page as a column of cards and sends each change the owner makes to the
 * service in hooks_. The cards are built from the page's own copies, facts_ for what the service
 * reports and config_ for the editable run settings, so a handler changes a copy, tells the
 * service and draws again. render() replaces the cards, except the electricity card, which is
 * built once and refreshed by renderElectricity() so that typed text survives. Answers to requests
 * come back through onPage(), which stores them and redraws. showSnapshot() reads the facts again
 * and picks the smaller redraw when nothing on the other cards changed.
 */
#include "app/ui/settings_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "app/Execution/tool_guest_storage_authorization.h"
#include "app/ui/info_bubble.h"
#include "app/ui/page_column.h"
#include "app/ui/sheets.h"
#include "app/ui/theme.h"
#include "app/workload_labels.h"

namespace tolvane::ui {

namespace R = SettingsRules;

namespace {

QString q(std::string_view text) { return qtText(text); }

QLabel* note(const QString& text, double size, const TV::Color& tint, QWidget* parent,
             TV::Weight weight = TV::Weight::regular) {
  return wrapping(textLabel(text, TV::Face::text, size, weight, tint, parent));
}

QLabel* mono(const QString& text, double size, const TV::Color& tint, QWidget* parent,
             TV::Weight weight = TV::Weight::regular) {
  return textLabel(text, TV::Face::mono, size, weight, tint, parent);
}

// The style rule names the object, so the border and padding apply to this label alone. The
// background is the text colour at 12 percent opacity, and the fixed size policy keeps a row from
// stretching the pill beyond its text.
QLabel* pill(const R::Pill& look, QWidget* parent) {
  auto* label = mono(q(look.text), 9, look.color, parent, TV::Weight::medium);
  label->setObjectName(QStringLiteral("pill"));
  label->setStyleSheet(QStringLiteral("QLabel#pill { color: %1; background: %2; border-radius: 7px; padding: 2px 6px; }")
                           .arg(css(look.color), css(TV::withAlpha(look.color, 0.12))));
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return label;
}

// Lays widgets side by side, with a null entry standing for flexible space. Callers use this for
// optional parts: a condition that yields null leaves space instead of a widget. For example, a
// title, null and a pill put the pill at the right edge.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> items, bool stretch = true, int spacing = 8) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* item : items) {
    if (item) layout->addWidget(item);
    else layout->addStretch(1);  // a null item is the flexible space
  }
  // Space at the end is added only when the list brought none of its own, so a row with a null in
  // the middle keeps its last item at the right edge. Passing false for stretch lets the items
  // fill the whole width.
  if (stretch && std::find(items.begin(), items.end(), nullptr) == items.end()) layout->addStretch(1);
  return box;
}

QWidget* spinner(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // A range from 0 to 0 puts a QProgressBar into its busy state, which moves without showing any
  // progress.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(40, 6);
  return bar;
}

// The items are added from 0 to 23, so an item's index is its hour. The handlers depend on this
// and use the index they receive as the hour.
QComboBox* hourPicker(std::int64_t hour, QWidget* parent) {
  auto* picker = new QComboBox(parent);
  for (int h = 0; h < 24; ++h) picker->addItem(q(R::hourLabel(h)), h);
  // A stored hour outside 0-23 selects no item.
  picker->setCurrentIndex(hour >= 0 && hour < 24 ? static_cast<int>(hour) : -1);
  picker->setFixedWidth(92);
  return picker;
}

}  // namespace

// Wraps a completion so that a service can call it at any time, even after the page is gone. The
// answer is posted to the application object and handled from its event loop, never inside the
// call that delivers it. So a request that answers at once still runs its completion after the
// caller has finished its own redraw.
template <class Done>
auto SettingsPage::onPage(Done done) {
  return [guard = QPointer<SettingsPage>(this), done](auto value) {
    // The page itself is not the target of the call, because it may be deleted before the answer
    // arrives; the application object outlives it. The inner lambda is mutable so the value can be
    // moved into the completion.
    QMetaObject::invokeMethod(
        qApp,
        [guard, done, value = std::move(value)]() mutable {
          // Checked on delivery and not when the request is made: a page closed in the meantime
          // simply drops the answer.
          if (guard) done(*guard, std::move(value));
        },
        Qt::QueuedConnection);
  };
}

SettingsPage::SettingsPage(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("settingsPage"));
  // Failing here lets the later calls to hooks_.now(), when a plan is picked or a manual rate is
  // saved, go without a check.
  if (!hooks_.now) throw std::invalid_argument("the settings page needs the window's clock");
  // A caller may supply its own chooser; otherwise the system's directory dialog is used. That
  // dialog returns an empty string when it is cancelled, which becomes no value and travels on to
  // choose() like any other result.
  if (!hooks_.chooseFolder) {
    hooks_.chooseFolder = [this](bool bundle) -> std::optional<std::filesystem::path> {
      const QString title = bundle ? q(ToolGuestStorageAuthorization::kPanelTitle)
                                   : q(ToolGuestCloneStorageAuthorization::kPanelTitle);
      const QString chosen = QFileDialog::getExistingDirectory(this, title);
      if (chosen.isEmpty()) return std::nullopt;
      return std::filesystem::path(chosen.toStdString());
    };
  }
  column_ = pageColumn(this);
  auto* header = new QWidget(this);
  auto* headerStack = new QVBoxLayout(header);
  headerStack->setContentsMargins(0, 0, 0, 0);
  headerStack->setSpacing(6);
  headerStack->addWidget(eyebrow(QStringLiteral("SETTINGS"), TV::text3, header));
  headerStack->addWidget(textLabel(QStringLiteral("How do I control this?"), TV::Face::text, 22, TV::Weight::medium,
                                   TV::text, header));
  column_->addWidget(header);
  cards_ = new QWidget(this);
  auto* cardStack = new QVBoxLayout(cards_);
  cardStack->setContentsMargins(0, 0, 0, 0);
  cardStack->setSpacing(18);
  column_->addWidget(cards_);
  column_->addStretch(1);

  // Appearance: the working copy from the model, the storage state at once,
  // then the payout status followed by the trust status.
  if (hooks_.service) {
    // The facts and the working copy must be in place before the first render(). The tool storage,
    // payout and trust answers arrive later through the event loop, so the first drawing shows
    // their unchecked state. The language list has no completion here; it reaches the page as part
    // of the facts at a later snapshot.
    facts_ = hooks_.service->facts();
    config_ = facts_.config;
    refreshToolGuest();
    hooks_.service->refreshLanguages();
    refreshStatusCards();
  }
  render();
}

// The snapshot's content is not used; its arrival is the cue to read the facts again. A changed
// config replaces the working copy. The cards are rebuilt only when something they show has
// changed, and otherwise the electricity card alone is refreshed, so moving power figures do not
// rebuild the page.
void SettingsPage::showSnapshot(const ShellSnapshot&) {
  if (!hooks_.service) return;
  const SettingsFacts next = hooks_.service->facts();
  const bool configChanged = next.config != config_;
  if (configChanged) config_ = next.config;
  // These are the facts drawn by the rebuilt cards. Tariff, current rate and live watts are left
  // out because renderElectricity() draws them on either path. A new fact shown on a rebuilt card
  // has to be added here, or the card keeps its old value until something else changes.
  const auto shown = [](const SettingsFacts& f) {
    return std::tuple(f.signedIn, f.fullName, f.email, f.notificationsAuthorized, f.version, f.build, f.updateRequired,
                      f.diagnosticsEnabled, f.appSandboxed, f.fileVault, f.secretsStore, f.languages);
  };
  // The config is compared with the previous facts as well as with the working copy. After a local
  // edit the working copy already equals the new config, so the first comparison finds nothing,
  // while this one still notices that the service's config moved.
  const bool cardsChanged = shown(next) != shown(facts_) || next.config != facts_.config;
  // Must be worked out before facts_ is replaced, since it needs both the old and the new sign-in
  // state.
  const bool signedInNow = next.signedIn && !facts_.signedIn;
  facts_ = next;
  if (configChanged || cardsChanged) {
    render();
  } else {
    renderElectricity();
  }
  // While signed out refreshStatusCards() asks for nothing, so the payout and trust status are
  // requested at the moment the owner signs in.
  if (signedInNow) refreshStatusCards();
}

// Finds a card by the object name it was given, or returns null when that card is not built at
// present, such as an advanced card while the group is closed. The pointer should not be kept
// across render(), which replaces the cards.
QWidget* SettingsPage::card(const QString& name) const { return cards_->findChild<QWidget*>(name); }

void SettingsPage::setAdvancedShown(bool shown) {
  showAdvanced_ = shown;
  render();
}

// Sends the whole working copy, not one field. Every handler that changes a setting by another
// route must therefore still update config_, or the next save would carry the old value back.
void SettingsPage::save() {
  if (hooks_.service) hooks_.service->saveRoutineConfig(config_);
}

// The common path for a setting: change the working copy, store it, then rebuild the cards from
// it. Drawing comes last so that parts depending on the new value appear or vanish at once, such
// as the hour pickers under quiet hours.
void SettingsPage::edit(const std::function<void(RoutineConfig&)>& change) {
  change(config_);
  save();
  render();
}

void SettingsPage::refreshStatusCards() {
  if (facts_.signedIn) refreshConnect(true);
}

// An answer without a status is stored too. connectChecked_ is what tells not asked yet from asked
// without a result, and the payout pill stays hidden until it is set. The flag thenTrust chains
// the trust request for the opening sequence; the card's own Refresh button passes false and asks
// for the payout status alone.
void SettingsPage::refreshConnect(bool thenTrust) {
  hooks_.service->refreshConnectStatus(
      onPage([thenTrust](SettingsPage& page, std::optional<ConnectStatusResponse> status) {
        page.connectStatus_ = std::move(status);
        page.connectChecked_ = true;
        page.render();
        // The trust request follows the payout one, never beside it.
        if (thenTrust) page.refreshTrust();
      }));
}

void SettingsPage::refreshTrust() {
  if (!facts_.signedIn) return;
  // The busy flag is set and the old error removed before the redraw, so the card shows its
  // spinner and a disabled Refresh button while the request runs. The completion sets the flag
  // back whether the request succeeded or failed.
  trustBusy_ = true;
  trustError_.reset();
  render();
  hooks_.service->refreshTrustStatus(onPage([](SettingsPage& page, SettingsService::TrustOutcome outcome) {
    if (outcome.status) page.trustStatus_ = std::move(outcome.status);  // an earlier list stays on failure
    page.trustError_ = std::move(outcome.error);
    page.trustBusy_ = false;
    page.trustChecked_ = true;
    page.render();
  }));
}

void SettingsPage::refreshToolGuest() {
  // The answer replaces the whole state, so names, authorizations and error texts from earlier
  // choices are all overwritten together.
  hooks_.service->refreshToolGuestStorage(onPage([](SettingsPage& page, R::ToolGuestStorageState state) {
    page.toolGuest_ = std::move(state);
    page.render();
  }));
}

// A builder may return null to leave its card out, as languagesCard() does without packs. The name
// set here is what card() and PlaceKeeper later search for, so it has to stay the same from one
// rebuild to the next.
void SettingsPage::addCard(QVBoxLayout* column, const QString& name, QWidget* card) {
  if (!card) return;
  card->setObjectName(name);
  column->addWidget(card);
  // Shown at once, not on the next turn of the loop: the column never lays
  // itself out empty, so the scroll area keeps its range.
  card->show();
}

// Keeps the owner's place while the cards are rebuilt: the scroll position,
// and the keyboard focus on the same control of the same card. Without it the
// focused control's removal hands focus along the page, and the scroll area
// follows it to the top.
namespace {
// Works by scope: the constructor records the place before the old cards go, and the destructor
// restores it once the new ones exist. Widgets are remembered by name and not by pointer, because
// the controls themselves are replaced in between.
class PlaceKeeper {
 public:
  // The climb from the focused control stops below the cards container, so the name recorded is
  // that of the card holding the control. When the focus is elsewhere, both names stay empty and
  // the scroll position is all that is restored.
  PlaceKeeper(QWidget& page, QWidget& cards) : cards_(cards) {
    scroll_ = page.findChild<QScrollArea*>(QStringLiteral("pageScroll"));
    if (scroll_) offset_ = scroll_->verticalScrollBar()->value();
    QWidget* focused = QApplication::focusWidget();
    if (!focused || !cards.isAncestorOf(focused)) return;
    for (QWidget* up = focused; up && up != &cards; up = up->parentWidget()) {
      if (up->parentWidget() == &cards) cardName_ = up->objectName();
    }
    controlName_ = nameOf(*focused);
    // Parks the focus on the page, so removing the focused control has no focus left to pass along
    // to a neighbour.
    page.setFocus(Qt::OtherFocusReason);
  }
  // Looks for the card among the direct children only, so a nested widget of the same name cannot
  // be mistaken for it. Then the first control inside it that accepts focus and carries the
  // recorded name gets the focus. If the card or the control no longer exists, the focus stays
  // where the constructor parked it.
  ~PlaceKeeper() {
    if (scroll_) scroll_->verticalScrollBar()->setValue(offset_);
    if (controlName_.isEmpty()) return;
    QWidget* card = cards_.findChild<QWidget*>(cardName_, Qt::FindDirectChildrenOnly);
    if (!card) return;
    for (QWidget* control : card->findChildren<QWidget*>()) {
      if (control->focusPolicy() != Qt::NoFocus && nameOf(*control) == controlName_) {
        control->setFocus(Qt::OtherFocusReason);
        return;
      }
    }
  }
  PlaceKeeper(const PlaceKeeper&) = delete;
  // A control by what it says, its button text or else its object name (a
  // chip's object name follows its state).
  static QString nameOf(const QWidget& control) {
    // The accessible name goes first because the switches have no text and share one object name;
    // explainedToggle() gives each its title as accessible name, which tells two switches on a
    // card apart.
    if (!control.accessibleName().isEmpty()) return control.accessibleName();
    if (const auto* pressed = qobject_cast<const QAbstractButton*>(&control)) return pressed->text();
    return control.objectName();
  }
  PlaceKeeper& operator=(const PlaceKeeper&) = delete;

 private:
  QWidget& cards_;
  QScrollArea* scroll_ = nullptr;
  int offset_ = 0;
  QString cardName_;
  QString controlName_;
};
}  // namespace

// Rebuilds the page from the current copies, so it can follow any change of state without knowing
// what changed. The calls below fix the order of the cards from top to bottom.
void SettingsPage::render() {
  // Each card is rebuilt in its own slot of the column, the place kept.
  const PlaceKeeper place(*this, *cards_);
  auto* column = static_cast<QVBoxLayout*>(cards_->layout());
  // The electricity card keeps what is typed: out of the column, not deleted.
  if (electricity_) {
    column->removeWidget(electricity_);
    electricity_->setParent(nullptr);
  }
  clearRows(cards_);
  addCard(column, QStringLiteral("campusModeCard"), campusModeCard());
  addCard(column, QStringLiteral("basicCard"), basicCard());
  addCard(column, QStringLiteral("quietHoursCard"), quietHoursCard());
  QWidget* energy = electricityCard();
  // Qt hides a widget when its parent changes, so show() is needed each time and not just at
  // first. The card sets its own object name when built, so PlaceKeeper can find it and return the
  // focus to a field such as postalCode, with its text intact.
  energy->setParent(cards_);
  column->addWidget(energy);
  energy->show();
  addCard(column, QStringLiteral("networkCard"), networkCard());
  addCard(column, QStringLiteral("modelsCard"), modelsCard());
  addCard(column, QStringLiteral("languagesCard"), languagesCard());
  addCard(column, QStringLiteral("notificationsCard"), notificationsCard());
  addCard(column, QStringLiteral("updatesCard"), updatesCard());
  addCard(column, QStringLiteral("advancedToggleRow"), advancedToggleRow());
  // The advanced cards are not hidden but left out: while the group is closed they do not exist,
  // and opening it builds them from the current state.
  if (showAdvanced_) {
    addCard(column, QStringLiteral("toolGuestStorageCard"), toolGuestStorageCard());
    addCard(column, QStringLiteral("runtimesCard"), runtimesCard());
    addCard(column, QStringLiteral("priorityCard"), priorityCard());
    addCard(column, QStringLiteral("thermalCard"), thermalCard());
    addCard(column, QStringLiteral("diagnosticsCard"), diagnosticsCard());
  }
  addCard(column, QStringLiteral("payoutsCard"), payoutsCard());
  addCard(column, QStringLiteral("trustCard"), trustCard());
  addCard(column, QStringLiteral("accountCard"), accountCard());
  // The kept card was only moved, so its changing parts are refreshed here. This is also what
  // first fills it after it is built.
  renderElectricity();
}

// The card's stack has no spacing of its own. The gap under the caption comes from the label's
// bottom margin, and the rows added later bring their own padding.
Card* SettingsPage::captionedCard(const QString& caption, int below) {
  auto* card = stackCard(cards_, 0);
  auto* label = eyebrow(caption, TV::text3, card);
  label->setContentsMargins(0, 0, 0, below);
  stackOf(card)->addWidget(label);
  return card;
}

// Builds a row with a title, an explanation and a switch. The title also becomes the accessible
// name, which a screen reader speaks and by which the focus is found again after a rebuild, so
// titles on one card must differ.
QWidget* SettingsPage::explainedToggle(const QString& title, const QString& subtitle, bool on,
                                       std::function<void(bool)> changed) {
  auto* box = new QWidget(cards_);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 10, 0, 10);
  layout->setSpacing(12);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(note(title, 13, TV::text, box, TV::Weight::medium));
  texts->addWidget(note(subtitle, 11, TV::text3, box));
  layout->addLayout(texts, 1);
  auto* toggle = new QCheckBox(box);
  // Set before the signal is connected. The other way round, drawing a setting that is on would
  // call the handler and store the setting again.
  toggle->setChecked(on);
  toggle->setAccessibleName(title);
  toggle->setAccessibleDescription(subtitle);
  toggle->setObjectName(QStringLiteral("switch"));
  connect(toggle, &QCheckBox::toggled, this, [changed = std::move(changed)](bool value) { changed(value); });
  layout->addWidget(toggle, 0, Qt::AlignTop);
  return box;
}

// ---- Run modes, campus mode, network and models.

QWidget* SettingsPage::campusModeCard() {
  auto* card = stackCard(cards_, 12);
  auto* stack = stackOf(card);
  stack->addWidget(row(card, {eyebrow(QStringLiteral("CAMPUS MODE"), TV::text3, card),
                              config_.campusMode ? pill({"ON", TV::positive}, card) : nullptr, nullptr}));
  // The literal is cut before 7am because the 7 is a hex digit and would otherwise be read as part
  // of the escape before it.
  stack->addWidget(note(QString::fromUtf8("One-tap preset for dorm life. Plugs in only when on AC, accepts work "
                                          "overnight (9pm\xE2\x80\x93" "7am), waits until you're idle, and caps bandwidth at 5 "
                                          "Mbps so it doesn't kill your roommate's Zoom call."),
                        12, TV::text2, card));
  // The button offers the opposite of the current state, and the value it will write is captured
  // when the card is built. That stays right because edit() rebuilds the card after each change.
  QPushButton* action = config_.campusMode ? button(QStringLiteral("Turn off campus mode"), ButtonStyle::ghost, card)
                                           : button(QStringLiteral("Apply campus mode"), ButtonStyle::primary, card);
  connect(action, &QPushButton::clicked, this, [this, on = !config_.campusMode] {
    edit([on](RoutineConfig& c) { c.setCampusMode(on); });
  });
  stack->addWidget(row(card, {action}));
  return card;
}

// Gathers the settings for when work may run. The two tiles write one flag, the switches below
// write their own fields, and the wait time appears only in idle-only mode, where it applies.
QWidget* SettingsPage::basicCard() {
  auto* card = captionedCard(QStringLiteral("WHEN CAN TOLVANE RUN?"), 8);
  auto* stack = stackOf(card);
  auto* intro = note(QStringLiteral("Balanced mode can accept small jobs while you're using your computer, but backs off "
                                    "on battery, heat, heavy load, quiet hours, or anytime you press Pause."),
                     12, TV::text2, card);
  intro->setContentsMargins(0, 0, 0, 12);
  stack->addWidget(intro);
  // Both tiles write the same boolean, one false and one true, so exactly one is drawn as active.
  // The button holds no checked state of its own; the look comes from config_ when the card is
  // rebuilt, and pressing the active tile stores the same value again.
  const auto tile = [&](const QString& title, const QString& subtitle, bool active, bool idleOnly) {
    auto* tileButton = new QPushButton(card);
    tileButton->setObjectName(active ? QStringLiteral("runModeActive") : QStringLiteral("runMode"));
    tileButton->setAccessibleName(title);
    tileButton->setCheckable(false);
    auto* layout = new QVBoxLayout(tileButton);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(4);
    layout->addWidget(row(tileButton, {textLabel(title, TV::Face::text, 13, TV::Weight::medium, active ? TV::text : TV::text2,
                                                 tileButton),
                                       active ? symbolLabel("checkmark-seal", TV::positive, 11, tileButton) : nullptr},
                          true, 6));
    layout->addWidget(note(subtitle, 11, TV::text3, tileButton));
    // A QPushButton takes its size from its own text and icon, which are absent here, and not from
    // the labels laid out inside it. Without a minimum height the tile would be too low for its
    // two lines.
    tileButton->setMinimumHeight(64);
    tileButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 8px; }")
                                  .arg(active ? css(TV::panel2) : QStringLiteral("transparent"),
                                       active ? css(TV::withAlpha(TV::blue, 0.45)) : css(TV::line)));
    connect(tileButton, &QPushButton::clicked, this,
            [this, idleOnly] { edit([idleOnly](RoutineConfig& c) { c.idleOnlyMode = idleOnly; }); });
    return tileButton;
  };
  auto* modes = row(card, {tile(QStringLiteral("Balanced"), QStringLiteral("Runs safely in the background"),
                                !config_.idleOnlyMode, false),
                           tile(QStringLiteral("Idle only"), QStringLiteral("Waits until you stop using it"),
                                config_.idleOnlyMode, true)},
                    false, 8);
  modes->setContentsMargins(0, 0, 0, 12);
  stack->addWidget(modes);
  stack->addWidget(explainedToggle(QStringLiteral("Start Tolvane when I log in"),
                                   QStringLiteral("The app launches automatically with your computer, so it keeps earning "
                                                  "without you thinking about it."),
                                   config_.launchAtLogin, [this](bool on) {
                                     // The service has its own call for this setting, so edit() is
                                     // not used and no rebuild is needed: the switch already shows
                                     // the new value. The working copy is updated as well because
                                     // save() sends all of it.
                                     config_.launchAtLogin = on;
                                     hooks_.service->setLaunchAtLogin(on);
                                   }));
  stack->addWidget(softRule(card));
  stack->addWidget(explainedToggle(QStringLiteral("Only run when plugged in"), QStringLiteral("Prevents draining your battery."),
                                   config_.acOnlyMode,
                                   [this](bool on) { edit([on](RoutineConfig& c) { c.acOnlyMode = on; }); }));
  stack->addWidget(softRule(card));
  stack->addWidget(explainedToggle(
      QStringLiteral("Keep my computer awake while it's earning"),
      QStringLiteral("When plugged in, stops your computer from sleeping so it keeps taking paid work (for example "
                     "overnight). Never runs on battery."),
      config_.keepAwakeWhileEarning, [this](bool on) { edit([on](RoutineConfig& c) { c.keepAwakeWhileEarning = on; }); }));
  if (config_.idleOnlyMode) {
    stack->addWidget(softRule(card));
    auto* stepper = new QSpinBox(card);
    stepper->setObjectName(QStringLiteral("idleThreshold"));
    // The range goes first because setValue() clamps to the range in force, which for a new
    // QSpinBox ends at 99. A stored value outside the limits shows as the nearest limit, and the
    // config keeps its own value until the owner changes the box.
    stepper->setRange(static_cast<int>(R::kMinIdleMinutes), static_cast<int>(R::kMaxIdleMinutes));
    stepper->setSuffix(QStringLiteral(" min"));
    stepper->setValue(static_cast<int>(config_.idleThresholdMinutes));
    stepper->setFont(ui::font(TV::Face::mono, 11));
    // Stores without render(). A rebuild would replace the spin box on each step, while the owner
    // is still typing or holding an arrow.
    connect(stepper, &QSpinBox::valueChanged, this, [this](int minutes) {
      config_.idleThresholdMinutes = minutes;
      save();
    });
    auto* wait = row(card, {note(QStringLiteral("Wait time"), 12, TV::text2, card), nullptr, stepper});
    wait->setContentsMargins(0, 10, 0, 0);
    stack->addWidget(wait);
  }
  stack->addWidget(softRule(card));
  auto* lid = new QWidget(card);
  auto* lidStack = new QVBoxLayout(lid);
  lidStack->setContentsMargins(0, 12, 0, 0);
  lidStack->setSpacing(4);
  lidStack->addWidget(textLabel(QStringLiteral("Closed-lid laptops"), TV::Face::text, 12.5, TV::Weight::medium, TV::text, lid));
  lidStack->addWidget(note(QStringLiteral("Tolvane can keep a job alive only while the system keeps the computer awake. A "
                                          "laptop that normally sleeps when closed cannot reliably run jobs; supported "
                                          "closed-lid setups need power and an external display."),
                           11, TV::text3, lid));
  stack->addWidget(lid);
  return card;
}

QWidget* SettingsPage::networkCard() {
  auto* card = captionedCard(QStringLiteral("NETWORK"), 12);
  auto* stack = stackOf(card);
  stack->addWidget(textLabel(QStringLiteral("Bandwidth cap"), TV::Face::text, 13, TV::Weight::medium, TV::text, card));
  auto* explain = note(QStringLiteral("Limits how fast Tolvane downloads/uploads job data. Helpful on shared wifi (dorms, "
                                      "coffee shops, parental data caps)."),
                       11, TV::text3, card);
  explain->setContentsMargins(0, 2, 0, 10);
  stack->addWidget(explain);
  auto* chips = new QWidget(card);
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setContentsMargins(0, 0, 0, 0);
  chipRow->setSpacing(6);
  // A chip is active when its value equals the stored cap. A cap that matches none of the offered
  // values leaves every chip plain, and pressing a chip replaces it.
  for (const auto& chip : R::kBandwidthChips) {
    const bool active = config_.bandwidthCapMbps == chip.value;
    auto* chipButton = new QPushButton(q(chip.label), chips);
    chipButton->setObjectName(active ? QStringLiteral("chipActive") : QStringLiteral("chip"));
    chipButton->setFont(ui::font(TV::Face::mono, 11));
    chipButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                                             "border-radius: 6px; padding: 6px 10px; }")
                                  .arg(active ? css(TV::bg) : css(TV::text2), active ? css(TV::text) : "transparent",
                                       css(TV::line)));
    connect(chipButton, &QPushButton::clicked, this,
            [this, value = chip.value] { edit([value](RoutineConfig& c) { c.bandwidthCapMbps = value; }); });
    chipRow->addWidget(chipButton);
  }
  chipRow->addStretch(1);
  stack->addWidget(chips);
  return card;
}

QWidget* SettingsPage::modelsCard() {
  auto* card = stackCard(cards_, 10);
  auto* stack = stackOf(card);
  stack->addWidget(row(card, {eyebrow(QStringLiteral("MODELS"), TV::text3, card)}));
  stack->addWidget(note(QStringLiteral("See what's downloaded, free up disk space, and choose which models are allowed to "
                                       "auto-download the next time a job needs them."),
                        12, TV::text2, card));
  auto* open = button(QStringLiteral("Open Models"), ButtonStyle::primary, card);
  connect(open, &QPushButton::clicked, this, [this] {
    // The hook is optional; without it the button does nothing.
    if (hooks_.openModels) hooks_.openModels();
  });
  stack->addWidget(row(card, {open}));
  return card;
}

// ---- Quiet hours and notifications.

QWidget* SettingsPage::quietHoursCard() {
  auto* card = captionedCard(QStringLiteral("QUIET HOURS"), 12);
  auto* stack = stackOf(card);
  stack->addWidget(explainedToggle(QStringLiteral("Only accept work during these hours"),
                                   QStringLiteral("Great for overnight earning."), R::scheduleEnabled(config_),
                                   [this](bool on) { edit([on](RoutineConfig& c) { R::setScheduleEnabled(c, on); }); }));
  // The hour rows exist only while the schedule is on. Switching it on goes through edit(), whose
  // redraw adds them, with the stored hours or the defaults selected.
  if (R::scheduleEnabled(config_)) {
    auto* ruleBox = new QWidget(card);
    auto* ruleLayout = new QVBoxLayout(ruleBox);
    ruleLayout->setContentsMargins(0, 6, 0, 6);
    ruleLayout->addWidget(softRule(ruleBox));
    stack->addWidget(ruleBox);
    const auto hourRow = [&](const QString& label, std::int64_t hour, bool start) {
      auto* picker = hourPicker(hour, card);
      picker->setObjectName(start ? QStringLiteral("quietStart") : QStringLiteral("quietEnd"));
      picker->setAccessibleName(label);
      // The activated signal comes from the owner's choice and not from setCurrentIndex(), so
      // filling the picker stores nothing. The index is the hour itself, as hourPicker() adds the
      // items in order from 0.
      connect(picker, &QComboBox::activated, this, [this, start](int index) {
        edit([index, start](RoutineConfig& c) {
          start ? R::setScheduleStart(c, index) : R::setScheduleEnd(c, index);
        });
      });
      auto* line = row(card, {note(label, 12, TV::text2, card), nullptr, picker});
      line->setContentsMargins(0, 4, 0, 4);
      return line;
    };
    stack->addWidget(hourRow(QStringLiteral("Start"), R::scheduleStart(config_), true));
    stack->addWidget(hourRow(QStringLiteral("End"), R::scheduleEnd(config_), false));
  }
  return card;
}

QWidget* SettingsPage::notificationsCard() {
  auto* card = captionedCard(QStringLiteral("NOTIFICATIONS"), 12);
  auto* stack = stackOf(card);
  stack->addWidget(explainedToggle(QStringLiteral("Send me notifications"),
                                   QString::fromUtf8("Only for the important stuff \xE2\x80\x94 offline, paused, first payout."),
                                   config_.enableNotifications, [this](bool on) {
                                     // The whole changed config goes to setNotifications(), which
                                     // stands in for save() on this switch, and the cards are then
                                     // redrawn from the working copy.
                                     config_.enableNotifications = on;
                                     hooks_.service->setNotifications(config_);
                                     render();
                                   }));
  return card;
}

// ---- Updates, languages.

QWidget* SettingsPage::updatesCard() {
  auto* card = captionedCard(QStringLiteral("UPDATES"), 12);
  auto* stack = stackOf(card);
  auto* version = new QWidget(card);
  auto* versionStack = new QVBoxLayout(version);
  versionStack->setContentsMargins(0, 0, 0, 0);
  versionStack->setSpacing(2);
  versionStack->addWidget(textLabel(QStringLiteral("Current version"), TV::Face::text, 12.5, TV::Weight::medium, TV::text, version));
  versionStack->addWidget(mono(q("v" + facts_.version + " (build " + facts_.build + ")"), 11, TV::text3, version));
  auto* check = button(QStringLiteral("Check now"), ButtonStyle::ghost, card);
  connect(check, &QPushButton::clicked, this, [this] { hooks_.service->checkForUpdates(); });
  auto* top = row(card, {version, nullptr, check});
  top->setContentsMargins(0, 0, 0, 12);
  stack->addWidget(top);
  stack->addWidget(softRule(card));
  // This system's package manager installs and updates the app; there is no
  // updater of the app's own to switch on or off.
  auto* packaged = note(QStringLiteral("Tolvane is installed and updated by your system's package manager (for example "
                                       "with \"sudo apt upgrade\"). Restart Tolvane after an update to run it."),
                        11, TV::text3, card);
  packaged->setContentsMargins(0, 10, 0, 0);
  stack->addWidget(packaged);
  // Drawn from the facts, so the warning appears or goes when a snapshot changes the flag;
  // updateRequired is among the fields that showSnapshot() compares.
  if (facts_.updateRequired) {
    stack->addWidget(note(QStringLiteral("This version is no longer accepted: install the update to keep earning."), 11,
                          TV::warning, card));
  }
  return card;
}

QWidget* SettingsPage::languagesCard() {
  // Shown where the translator is installed with at least one pack from English.
  if (facts_.languages.empty()) return nullptr;
  auto* card = stackCard(cards_, 0);
  auto* stack = stackOf(card);
  auto* header = row(card, {eyebrow(QStringLiteral("LANGUAGES"), TV::text3, card)});
  header->setContentsMargins(0, 0, 0, 4);
  stack->addWidget(header);
  auto* about = note(QStringLiteral("Translation packs installed on this computer, from English. Packs come as system "
                                    "packages (apertium-en-*): install or remove them with your package manager."),
                     11.5, TV::text3, card);
  about->setContentsMargins(0, 0, 0, 12);
  stack->addWidget(about);
  for (std::size_t i = 0; i < facts_.languages.size(); ++i) {
    const auto& pack = facts_.languages[i];
    auto* line = new QWidget(card);
    line->setObjectName(q("language-" + pack.code));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget(row(line, {textLabel(q(pack.name), TV::Face::text, 13, TV::Weight::medium, TV::text, line),
                                pill({"LOADED", TV::positive}, line)},
                         true, 6));
    texts->addWidget(note(QString::fromUtf8("English \xE2\x86\x92 ") + q(pack.name), 11, TV::text3, line));
    layout->addLayout(texts, 1);
    layout->addWidget(mono(QStringLiteral("Ready"), 10.5, TV::text3, line), 0, Qt::AlignTop);
    stack->addWidget(line);
    // A rule goes between two packs and not after the last. With three packs it follows i = 0 and
    // 1, and for i = 2 the test 3 < 3 fails.
    if (i + 1 < facts_.languages.size()) stack->addWidget(softRule(card));
  }
  return card;
}

// The button has no text of its own; the arrow and the label are laid out inside it. The wording
// is therefore repeated as the accessible name, which changes with the state.
QWidget* SettingsPage::advancedToggleRow() {
  auto* toggle = new QPushButton(cards_);
  toggle->setFlat(true);
  toggle->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding-top: 4px; }"));
  auto* layout = new QHBoxLayout(toggle);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(symbolLabel(showAdvanced_ ? "chevron-down" : "chevron-right", TV::text3, 10, toggle));
  const QString text = showAdvanced_ ? QStringLiteral("Hide advanced") : QStringLiteral("Show advanced");
  layout->addWidget(textLabel(text, TV::Face::text, 12, TV::Weight::medium, TV::text3, toggle));
  layout->addStretch(1);
  toggle->setAccessibleName(text);
  toggle->setMinimumHeight(22);
  connect(toggle, &QPushButton::clicked, this, [this] { setAdvancedShown(!showAdvanced_); });
  return toggle;
}

// ---- Advanced group.

QWidget* SettingsPage::toolGuestStorageCard() {
  auto* card = stackCard(cards_, 10);
  auto* stack = stackOf(card);
  // Draws one half of the card, for the VM bundle or for the task directory. Both follow the same
  // pattern and differ in their texts and in the fields they read. A name means the saved choice
  // resolves and is shown; an authorization without a name gets advice on how to recover; with
  // neither, only the explanation and the button appear.
  const auto half = [&](bool bundle) {
    const R::Pill status = bundle ? R::bundleStatus(toolGuest_) : R::directoryStatus(toolGuest_);
    stack->addWidget(row(card, {eyebrow(bundle ? QStringLiteral("SANDBOXED TOOL VM") : QStringLiteral("DISPOSABLE TASK CLONES"),
                                        TV::text3, card),
                                nullptr, pill(status, card)}));
    stack->addWidget(note(
        bundle ? QString::fromUtf8("Choose the exact provisioned VM bundle. An external copy may be kept as an archive, but "
                                   "tool execution requires the selected bundle and its disposable clones on this "
                                   "computer's encrypted startup volume. Tolvane receives access only to the selected "
                                   "bundle\u2014not its parent folder\u2014and the separate no-network tool "
                                   "service validates it again before use.")
               : QStringLiteral("Choose one dedicated empty directory on the encrypted startup volume and the same "
                                "volume as the selected VM bundle. Tolvane may write only disposable per-job VM clones "
                                "there; the immutable base stays read-only."),
        11, TV::text3, card));
    const auto& name = bundle ? toolGuest_.bundleName : toolGuest_.directoryName;
    const bool authorized = bundle ? toolGuest_.bundleAuthorized : toolGuest_.directoryAuthorized;
    if (name) {
      stack->addWidget(mono(q(*name), 11, TV::text2, card));
      if (bundle) {
        stack->addWidget(note(QStringLiteral("Tool workloads remain unavailable until the verified guest agent, "
                                             "disposable clone lifecycle, and live guest probe also pass."),
                              11, TV::text3, card));
      }
    } else if (authorized) {
      stack->addWidget(note(bundle ? QStringLiteral("The saved VM bundle is currently unavailable or no longer validates. "
                                                    "Reconnect its volume, choose it again, or remove the authorization.")
                                   : QStringLiteral("The saved task directory is unavailable or no longer matches the base "
                                                    "volume. Reconnect it, choose it again, or remove the authorization."),
                            11, TV::text3, card));
    }
    // The error is independent of the other states: a failed new choice can show here while the
    // name of the earlier one still stands above it.
    const auto& error = bundle ? toolGuest_.bundleError : toolGuest_.directoryError;
    if (error) {
      auto* errorLabel = note(q(*error), 11, TV::negative, card);
      errorLabel->setObjectName(bundle ? QStringLiteral("bundleError") : QStringLiteral("directoryError"));
      stack->addWidget(errorLabel);
    }
    auto* choose = button(authorized ? QString::fromUtf8("Choose another\xE2\x80\xA6")
                                     : (bundle ? QString::fromUtf8("Choose VM bundle\xE2\x80\xA6")
                                               : QString::fromUtf8("Choose task directory\xE2\x80\xA6")),
                          ButtonStyle::primary, card);
    // The task directory has to be on the same volume as the bundle, so it cannot be chosen until
    // a bundle is resolved. An authorized bundle without a name is not enough.
    if (!bundle) choose->setEnabled(toolGuest_.bundleName.has_value());
    connect(choose, &QPushButton::clicked, this, [this, bundle] {
      // A cancelled dialog gives no value and is still passed on. The answer then carries neither
      // a name nor an error, and choose() leaves the state as it was.
      const auto chosen = hooks_.chooseFolder(bundle);
      bundle ? chooseToolGuestStorage(chosen) : chooseToolGuestCloneStorage(chosen);
    });
    // Stays null while there is nothing to remove, and the row then treats it as flexible space
    // after the first button.
    QPushButton* remove = nullptr;
    if (authorized) {
      remove = button(bundle ? QStringLiteral("Remove authorization") : QStringLiteral("Remove task authorization"),
                      ButtonStyle::destructive, card);
      connect(remove, &QPushButton::clicked, this, [this, bundle] {
        // The answer is the complete state after the removal, not just this half. Both halves are
        // redrawn from it, so a change in the other half shows as well.
        hooks_.service->removeToolGuestStorage(bundle, onPage([](SettingsPage& page, R::ToolGuestStorageState state) {
          page.toolGuest_ = std::move(state);
          page.render();
        }));
      });
    }
    stack->addWidget(row(card, {choose, remove}));
  };
  half(true);
  auto* divider = new QWidget(card);
  auto* dividerLayout = new QVBoxLayout(divider);
  dividerLayout->setContentsMargins(0, 4, 0, 4);
  dividerLayout->addWidget(softRule(divider));
  stack->addWidget(divider);
  half(false);
  return card;
}

void SettingsPage::chooseToolGuestStorage(const std::optional<std::filesystem::path>& chosen) { choose(true, chosen); }

void SettingsPage::chooseToolGuestCloneStorage(const std::optional<std::filesystem::path>& chosen) {
  choose(false, chosen);
}

// Sends the choice to the service and applies the answer to the matching half of the state. Both
// public choosers end here; the flag bundle alone decides which three fields are touched.
void SettingsPage::choose(bool bundle, const std::optional<std::filesystem::path>& chosen) {
  hooks_.service->chooseToolGuestStorage(
      bundle, chosen, onPage([bundle](SettingsPage& page, SettingsService::ChoiceOutcome outcome) {
        R::ToolGuestStorageState& state = page.toolGuest_;
        auto& authorized = bundle ? state.bundleAuthorized : state.directoryAuthorized;
        auto& name = bundle ? state.bundleName : state.directoryName;
        auto& error = bundle ? state.bundleError : state.directoryError;
        // An error leaves the authorization and the name alone, so a rejected new choice does not
        // discard the one in use. A successful choice sets both and clears the error of an earlier
        // attempt.
        if (outcome.error) {
          error = outcome.error;
        } else if (outcome.name) {  // none: the owner cancelled, nothing changes
          authorized = true;
          name = outcome.name;
          error.reset();
        }
        page.render();
      }));
}

// Lists the offered kinds of work with a switch for each. A kind named in notLive() is still
// listed, but its pill says so, its switch is disabled and its row is faded.
QWidget* SettingsPage::runtimesCard() {
  auto* card = stackCard(cards_, 0);
  auto* stack = stackOf(card);
  auto* header = row(card, {eyebrow(QStringLiteral("TYPES OF WORK"), TV::text3, card), nullptr,
                            new InfoBubble(QStringLiteral("Turn off any kind of work you don't want your computer to accept."), card)});
  header->setContentsMargins(0, 0, 0, 8);
  stack->addWidget(header);
  auto* intro = note(QStringLiteral("Your computer can accept any of these. \"Coming soon\" runners are still under "
                                    "construction and stay disabled for now."),
                     11, TV::text3, card);
  intro->setContentsMargins(0, 0, 0, 10);
  stack->addWidget(intro);
  const std::vector<std::string> ids = WorkloadLabels::offeredTypes();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const bool live = WorkloadLabels::notLive().count(id) == 0;
    auto* line = new QWidget(card);
    line->setObjectName(q("runtime-" + id));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(12);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget(row(line, {textLabel(q(R::runtimeTitle(id)), TV::Face::text, 13, TV::Weight::medium, TV::text, line),
                                pill(live ? R::Pill{"LIVE", TV::positive} : R::Pill{"COMING SOON", TV::text3}, line)},
                         true, 6));
    texts->addWidget(note(q(WorkloadLabels::description(id)), 11, TV::text3, line));
    layout->addLayout(texts, 1);
    auto* toggle = new QCheckBox(line);
    toggle->setObjectName(QStringLiteral("switch"));
    toggle->setAccessibleName(q(R::runtimeTitle(id)));
    // The config stores what is switched off, so a switch is on when its id is absent. A kind the
    // owner has never touched therefore counts as accepted. The state is set before the signal is
    // connected, so drawing the list stores nothing.
    toggle->setChecked(config_.disabledRuntimes.count(id) == 0);
    toggle->setEnabled(live);
    // The id is captured by value because the list it comes from ends with this function, while
    // the handler lives as long as the switch. The inner lambda may capture by reference, since
    // edit() runs it before returning.
    connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
      edit([&](RoutineConfig& c) {
        if (on) c.disabledRuntimes.erase(id);
        else c.disabledRuntimes.insert(id);
      });
    });
    layout->addWidget(toggle, 0, Qt::AlignTop);
    if (!live) {
      auto* fade = new QGraphicsOpacityEffect(line);
      fade->setOpacity(0.7);
      line->setGraphicsEffect(fade);
    }
    stack->addWidget(line);
    if (i + 1 < ids.size()) stack->addWidget(softRule(card));
  }
  return card;
}

QWidget* SettingsPage::priorityCard() {
  auto* card = stackCard(cards_, 10);
  auto* stack = stackOf(card);
  stack->addWidget(eyebrow(QStringLiteral("JOB PRIORITY"), TV::text3, card));
  stack->addWidget(note(QStringLiteral("Controls which kinds of jobs your computer accepts."), 11, TV::text3, card));
  auto* picker = new QComboBox(card);
  picker->setObjectName(QStringLiteral("priorityFilter"));
  // If the stored filter matches no choice, the index stays at -1 and the picker shows no
  // selection, rather than claiming a value that is not stored.
  int current = -1;
  int index = 0;
  for (const auto& choice : R::kPriorityChoices) {
    picker->addItem(q(choice.text));
    if (choice.stores == config_.priorityFilter) current = index;
    ++index;
  }
  picker->setCurrentIndex(current);
  connect(picker, &QComboBox::activated, this, [this](int chosen) {
    // The items were added in the order of kPriorityChoices, so the picker's index is a position
    // in that array. The bounds are tested before it is used as one.
    if (chosen < 0 || chosen >= static_cast<int>(std::size(R::kPriorityChoices))) return;
    edit([chosen](RoutineConfig& c) { c.priorityFilter = R::kPriorityChoices[chosen].stores; });
  });
  stack->addWidget(row(card, {picker}));
  return card;
}

QWidget* SettingsPage::thermalCard() {
  auto* card = stackCard(cards_, 6);
  auto* stack = stackOf(card);
  stack->addWidget(eyebrow(QStringLiteral("THERMAL PROTECTION"), TV::text3, card));
  stack->addWidget(note(QString::fromUtf8("Your computer is always protected. If it gets warm, Tolvane auto-pauses and "
                                          "waits until things cool down \xE2\x80\x94 no setting to change."),
                        12, TV::text2, card));
  return card;
}

QWidget* SettingsPage::diagnosticsCard() {
  auto* card = stackCard(cards_, 6);
  auto* stack = stackOf(card);
  stack->addWidget(eyebrow(QStringLiteral("DIAGNOSTICS"), TV::text3, card));
  stack->addWidget(explainedToggle(QStringLiteral("Share crash and performance reports"),
                                   QString::fromUtf8("Anonymous crash reports from this app \xE2\x80\x94 never any content "
                                                     "from your jobs."),
                                   facts_.diagnosticsEnabled, [this](bool on) {
                                     // The page's copy of the facts changes at once, so a rebuild
                                     // before the next snapshot keeps the switch where the owner
                                     // put it. No redraw is needed here, as nothing else on the
                                     // page depends on it.
                                     facts_.diagnosticsEnabled = on;
                                     hooks_.service->setDiagnostics(on);
                                   }));
  return card;
}

// ---- Payouts, trust status, account.

QWidget* SettingsPage::payoutsCard() {
  auto* card = stackCard(cards_, 10);
  auto* stack = stackOf(card);
  // No pill is drawn until a first answer has come, so the page does not say not connected while
  // it simply does not know yet.
  stack->addWidget(row(card, {eyebrow(QStringLiteral("PAYOUTS"), TV::text3, card), nullptr,
                              connectChecked_ ? pill(R::payoutStatus(connectStatus_), card) : nullptr}));
  stack->addWidget(note(QStringLiteral("Earnings accrue per completed paid job and pay out weekly via Stripe Connect. "
                                       "Stripe deposits to your bank on its standard schedule (~2 business days) after "
                                       "each payout."),
                        12, TV::text2, card));
  if (connectError_) {
    auto* error = note(q(*connectError_), 11, TV::negative, card);
    error->setObjectName(QStringLiteral("payoutError"));
    stack->addWidget(error);
  }
  auto* primary = button(q(R::payoutButtonTitle(connectStatus_)), ButtonStyle::primary, card);
  primary->setObjectName(QStringLiteral("payoutPrimary"));
  // Disabled while a setup link is being requested, so a second press cannot start another
  // request. The wording follows the last known status and not the busy state.
  primary->setEnabled(!connectBusy_);
  // The press marks the card busy and clears the last error, redraws, and then asks for a link.
  // When the answer comes, a link is opened if the window supplied openUrl. The outcome's error
  // replaces the stored one, so a success leaves none, and the busy flag is released in either
  // case.
  connect(primary, &QPushButton::clicked, this, [this] {
    if (!facts_.signedIn) return;
    connectBusy_ = true;
    connectError_.reset();
    render();
    hooks_.service->startPayoutOnboarding(onPage([](SettingsPage& page, SettingsService::OnboardingOutcome outcome) {
      if (outcome.link && page.hooks_.openUrl) page.hooks_.openUrl(*outcome.link);
      page.connectError_ = std::move(outcome.error);
      page.connectBusy_ = false;
      page.render();
    }));
  });
  auto* refresh = button(QStringLiteral("Refresh"), ButtonStyle::ghost, card);
  connect(refresh, &QPushButton::clicked, this, [this] { refreshConnect(false); });
  auto* buttons = row(card, {primary, connectBusy_ ? spinner(card) : nullptr, nullptr, refresh});
  buttons->setContentsMargins(0, 4, 0, 0);
  stack->addWidget(buttons);
  return card;
}

// Has three states. With a status it lists the computers, even if a later refresh failed and its
// error shows above them. Before the first answer it shows a spinner. After an answer that brought
// no status, the pill and the error are all that remain of the remote part.
QWidget* SettingsPage::trustCard() {
  auto* card = stackCard(cards_, 10);
  auto* stack = stackOf(card);
  const auto mode = R::evaluatorPill(trustStatus_, trustChecked_);
  stack->addWidget(row(card, {eyebrow(QStringLiteral("TRUST STATUS"), TV::text3, card), nullptr,
                              mode ? pill(*mode, card) : nullptr}));
  stack->addWidget(note(QStringLiteral("Automatic checks use observed reliability and integrity signals to determine each "
                                       "computer's marketplace trust status. This is accountability and containment, not "
                                       "a promise that a provider-owned computer cannot see assigned plaintext."),
                        12, TV::text2, card));
  if (!facts_.secretsStore.empty()) {
    auto* secrets = note(q(facts_.secretsStore), 11, TV::text3, card);
    secrets->setObjectName(QStringLiteral("secretsStore"));
    stack->addWidget(secrets);
  }
  if (trustError_) {
    auto* error = note(q(*trustError_), 11, TV::negative, card);
    error->setObjectName(QStringLiteral("trustError"));
    stack->addWidget(error);
  }
  if (trustStatus_) {
    if (trustStatus_->devices.empty()) stack->addWidget(note(QStringLiteral("No enrolled computers yet."), 11, TV::text3, card));
    for (const auto& device : trustStatus_->devices) {
      auto* entry = new QWidget(card);
      entry->setObjectName(q("trust-" + device.deviceId));
      auto* entryStack = new QVBoxLayout(entry);
      entryStack->setContentsMargins(0, 8, 0, 8);
      entryStack->setSpacing(5);
      // A device without a score leaves this null, which the row below turns into space. A score
      // that cannot be given as a whole number shows a dash, so missing and unusable scores look
      // different.
      QLabel* score = nullptr;
      if (device.trustScore) {
        const auto whole = R::roundedWhole(*device.trustScore);
        score = mono(q("Score " + (whole ? std::to_string(*whole) : std::string("\xE2\x80\x94"))), 10, TV::text3, entry);
      }
      std::string stateUpper = device.trustState;
      // The cast to unsigned char is required: toupper() is undefined for negative values, which a
      // plain char outside ASCII can have.
      for (char& c : stateUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      entryStack->addWidget(row(entry, {textLabel(q(R::trustStateLabel(device.trustState)), TV::Face::text, 12.5,
                                                  TV::Weight::medium, TV::text, entry),
                                        pill({stateUpper, R::trustStateColor(device.trustState)}, entry), nullptr, score}));
      entryStack->addWidget(mono(q(R::deviceLine(device)), 10, TV::text3, entry));
      // Some states need no explanation, and then no line is added. The colour comes with the
      // text, so the rules decide both together.
      if (const auto explanation = R::deviceExplanation(device)) {
        entryStack->addWidget(note(q(explanation->first), 11, explanation->second, entry));
      }
      stack->addWidget(entry);
      // Draws the rule between entries by comparing the id with that of the last device, so
      // nothing follows the final entry.
      if (device.deviceId != trustStatus_->devices.back().deviceId) stack->addWidget(softRule(card));
    }
  } else if (!trustChecked_) {
    stack->addWidget(row(card, {spinner(card), note(QString::fromUtf8("Checking automatic trust status\xE2\x80\xA6"), 11,
                                                    TV::text3, card)}));
  }
  // What this computer's own posture probe measured, as the provider reports it.
  stack->addWidget(softRule(card));
  stack->addWidget(eyebrow(QStringLiteral("THIS COMPUTER"), TV::text3, card));
  auto* sandbox = note(QStringLiteral("App sandbox: ") + q(R::sandboxFact(facts_.appSandboxed)), 11, TV::text2, card);
  sandbox->setObjectName(QStringLiteral("postureSandbox"));
  stack->addWidget(sandbox);
  auto* disk = note(QStringLiteral("Disk encryption: ") + q(R::diskEncryptionFact(facts_.fileVault)), 11, TV::text2, card);
  disk->setObjectName(QStringLiteral("postureDisk"));
  stack->addWidget(disk);
  auto* refresh = button(QStringLiteral("Refresh"), ButtonStyle::ghost, card);
  refresh->setObjectName(QStringLiteral("trustRefresh"));
  refresh->setEnabled(!trustBusy_);
  connect(refresh, &QPushButton::clicked, this, [this] { refreshTrust(); });
  stack->addWidget(row(card, {refresh, trustBusy_ ? spinner(card) : nullptr}));
  return card;
}

QWidget* SettingsPage::accountCard() {
  auto* card = stackCard(cards_, 10);
  auto* stack = stackOf(card);
  stack->addWidget(eyebrow(QStringLiteral("ACCOUNT"), TV::text3, card));
  if (facts_.signedIn) {
    // An account without a full name is headed by its email address, which then also appears on
    // the line below.
    const std::string& name = facts_.fullName.empty() ? facts_.email : facts_.fullName;
    auto* badge = mono(QStringLiteral("PROVIDER"), 9, TV::text3, card, TV::Weight::medium);
    badge->setObjectName(QStringLiteral("providerBadge"));
    badge->setStyleSheet(QStringLiteral("QLabel#providerBadge { border: 1px solid %1; border-radius: 7px; padding: 2px 6px; }")
                             .arg(css(TV::line)));
    stack->addWidget(row(card, {textLabel(q(name), TV::Face::text, 13, TV::Weight::medium, TV::text, card), nullptr, badge}));
    stack->addWidget(mono(q(facts_.email), 11, TV::text3, card));
  }
  auto* password = button(QStringLiteral("Change password"), ButtonStyle::ghost, card);
  connect(password, &QPushButton::clicked, this, [this] {
    const std::string page(SettingsService::kAccountPage);
    // The address is opened only if it passes the service's own web address test and the window
    // supplied a way to open it.
    if (hooks_.openUrl && SettingsService::isWebAddress(page)) hooks_.openUrl(page);
  });
  auto* signOut = button(QStringLiteral("Sign out"), ButtonStyle::destructive, card);
  signOut->setObjectName(QStringLiteral("settingsSignOut"));
  // Asks before signing out. The box belongs to the page and not to the card, so a snapshot that
  // rebuilds the cards while the question is open does not take the box with it.
  connect(signOut, &QPushButton::clicked, this, [this] {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Sign out?"),
                                  QStringLiteral("Sign out?"), QMessageBox::Cancel, this);
    alert->setObjectName(QStringLiteral("signOutConfirm"));
    alert->setInformativeText(QStringLiteral("You'll need to sign in again to contribute compute."));
    auto* confirm = alert->addButton(QStringLiteral("Sign Out"), QMessageBox::DestructiveRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Connected to the confirming button alone, so Cancel or closing the box signs nobody out.
    connect(confirm, &QPushButton::clicked, this, [this] { hooks_.service->signOut(); });
    styleAlert(*alert);
    // Unlike exec(), open() returns at once and the page keeps running behind the question. That
    // is why the box deletes itself on close and the work sits in the button's handler.
    alert->open();
  });
  auto* actions = row(card, {password, nullptr, signOut});
  actions->setContentsMargins(0, 4, 0, 0);
  stack->addWidget(actions);
  auto* dividerBox = new QWidget(card);
  auto* dividerLayout = new QVBoxLayout(dividerBox);
  dividerLayout->setContentsMargins(0, 4, 0, 0);
  dividerLayout->addWidget(softRule(dividerBox));
  stack->addWidget(dividerBox);
  auto* reset = new QWidget(card);
  auto* resetStack = new QVBoxLayout(reset);
  resetStack->setContentsMargins(0, 8, 0, 0);
  resetStack->setSpacing(6);
  resetStack->addWidget(textLabel(QStringLiteral("Reset app data"), TV::Face::text, 12.5, TV::Weight::medium, TV::text, reset));
  resetStack->addWidget(note(QStringLiteral("Useful before uninstalling, for troubleshooting, or for testing. Signs you out, "
                                            "clears job history, resets preferences, removes recognized model caches, and "
                                            "turns off launch-at-login. Unrecognized historical model snapshots are left "
                                            "untouched."),
                             11, TV::text3, reset));
  auto* resetButton = button(QStringLiteral("Reset app data"), ButtonStyle::destructive, reset);
  resetButton->setObjectName(QStringLiteral("resetAppData"));
  // Uses the same steps as signing out: the box belongs to the page, and nothing is reset until
  // its destructive button is pressed.
  connect(resetButton, &QPushButton::clicked, this, [this] {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Reset app data?"), QStringLiteral("Reset app data?"),
                                  QMessageBox::Cancel, this);
    alert->setObjectName(QStringLiteral("resetConfirm"));
    alert->setInformativeText(QStringLiteral(
        "This signs you out, clears your job history, resets all preferences to defaults, removes recognized model "
        "caches (they can download again when needed), and turns off launch-at-login. Unrecognized historical model "
        "snapshots are left untouched. This cannot be undone."));
    auto* confirm = alert->addButton(QStringLiteral("Reset App Data"), QMessageBox::DestructiveRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(confirm, &QPushButton::clicked, this, [this] { hooks_.service->resetAppData(); });
    styleAlert(*alert);
    alert->open();
  });
  // The leading null is flexible space, which moves the button to the right edge.
  resetStack->addWidget(row(reset, {nullptr, resetButton}));
  stack->addWidget(reset);
  return card;
}

// ---- Electricity.

QWidget* SettingsPage::electricityCard() {
  if (electricity_) return electricity_;
  // Created without a parent, because render() puts it into the container itself on each pass.
  auto* card = new Card(nullptr);
  card->setObjectName(QStringLiteral("electricityCard"));
  electricity_ = card;
  auto* stack = stackOf(card);
  stack->setSpacing(12);
  stack->addWidget(eyebrow(QStringLiteral("ELECTRICITY"), TV::text3, card));
  stack->addWidget(note(QStringLiteral("What this computer's compute costs you to run."), 12, TV::text2, card));
  electricityTop_ = new QWidget(card);
  auto* topStack = new QVBoxLayout(electricityTop_);
  topStack->setContentsMargins(0, 0, 0, 0);
  topStack->setSpacing(8);
  stack->addWidget(electricityTop_);

  postalCode_ = new QLineEdit(card);
  postalCode_->setObjectName(QStringLiteral("postalCode"));
  postalCode_->setPlaceholderText(QStringLiteral("Postal code"));
  postalCode_->setFont(ui::font(TV::Face::mono, 12));
  postalCode_->setFixedWidth(120);
  postalCode_->setMaxLength(32);
  // Every edit is stored at once.
  connect(postalCode_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // The local copy changes together with the stored one, so renderElectricity() finds field and
    // facts equal and leaves the text alone. It also enables or disables the look-up button as the
    // field fills or empties.
    facts_.postalCode = text.toStdString();
    hooks_.service->setPostalCode(text.toStdString());
    renderElectricity();
  });
  // Return and the button start the same look-up with the typed code. The location button passes
  // no code at all, which is how the service is told to use the location.
  connect(postalCode_, &QLineEdit::returnPressed, this, [this] { lookUp(postalCode_->text().toStdString()); });
  lookUpButton_ = button(QStringLiteral("Look up rates"), ButtonStyle::ghost, card);
  connect(lookUpButton_, &QPushButton::clicked, this, [this] { lookUp(postalCode_->text().toStdString()); });
  locationButton_ = button(QStringLiteral("Use my location"), ButtonStyle::ghost, card);
  connect(locationButton_, &QPushButton::clicked, this, [this] { lookUp(std::nullopt); });
  stack->addWidget(row(card, {postalCode_, lookUpButton_, locationButton_}));
  stack->addWidget(softRule(card));

  manualToggle_ = button(QStringLiteral("Enter my own rate"), ButtonStyle::ghost, card);
  connect(manualToggle_, &QPushButton::clicked, this, [this] {
    showManualEntry_ = !showManualEntry_;
    renderElectricity();
  });
  stack->addWidget(row(card, {manualToggle_}));
  manualBox_ = new QWidget(card);
  auto* manual = new QVBoxLayout(manualBox_);
  manual->setContentsMargins(0, 0, 0, 0);
  manual->setSpacing(8);
  manual->addWidget(note(QString::fromUtf8("From your bill \xE2\x80\x94 the per-kWh energy charge, not the total divided by usage."),
                         10, TV::text3, manualBox_));
  timeOfUse_ = new QCheckBox(QStringLiteral("My plan has peak and off-peak prices"), manualBox_);
  timeOfUse_->setFont(ui::font(TV::Face::text, 11));
  // The switch only decides which rate fields are visible. Both sets keep what was typed, so
  // changing back and forth loses nothing.
  connect(timeOfUse_, &QCheckBox::toggled, this, [this] { renderElectricity(); });
  manual->addWidget(timeOfUse_);
  // Makes a caption with a text field and returns both: the box goes into the layout, and the
  // field is kept so that saveManualRate() can read it.
  const auto rateField = [&](const QString& caption, QWidget* parent, const QString& name) {
    auto* box = new QWidget(parent);
    auto* boxStack = new QVBoxLayout(box);
    boxStack->setContentsMargins(0, 0, 0, 0);
    boxStack->setSpacing(2);
    boxStack->addWidget(note(caption, 10, TV::text3, box));
    auto* field = new QLineEdit(box);
    field->setObjectName(name);
    field->setPlaceholderText(QStringLiteral("0.00"));
    field->setFont(ui::font(TV::Face::mono, 12));
    field->setFixedWidth(90);
    field->setMaxLength(32);
    boxStack->addWidget(field);
    return std::pair{box, field};
  };
  timeOfUseBox_ = new QWidget(manualBox_);
  auto* touStack = new QVBoxLayout(timeOfUseBox_);
  touStack->setContentsMargins(0, 0, 0, 0);
  touStack->setSpacing(8);
  auto [peakBox, peakField] = rateField(QStringLiteral("Peak $/kWh"), timeOfUseBox_, QStringLiteral("peakRate"));
  auto [offBox, offField] = rateField(QStringLiteral("Off-peak $/kWh"), timeOfUseBox_, QStringLiteral("offPeakRate"));
  peakRate_ = peakField;
  offPeakRate_ = offField;
  touStack->addWidget(row(timeOfUseBox_, {peakBox, offBox}));
  // Each picker starts from the page's member and writes the owner's choice back to it. The hours
  // are read from there when the rate is saved, so the pickers themselves need not be kept.
  auto* startPicker = hourPicker(peakStart_, timeOfUseBox_);
  startPicker->setObjectName(QStringLiteral("peakStart"));
  connect(startPicker, &QComboBox::activated, this, [this](int hour) { peakStart_ = hour; });
  auto* endPicker = hourPicker(peakEnd_, timeOfUseBox_);
  endPicker->setObjectName(QStringLiteral("peakEnd"));
  connect(endPicker, &QComboBox::activated, this, [this](int hour) { peakEnd_ = hour; });
  touStack->addWidget(row(timeOfUseBox_, {note(QStringLiteral("Peak hours"), 11, TV::text2, timeOfUseBox_), startPicker,
                                          note(QStringLiteral("to"), 11, TV::text3, timeOfUseBox_), endPicker}));
  auto* weekends = new QCheckBox(QStringLiteral("Peak prices apply on weekends too"), timeOfUseBox_);
  weekends->setFont(ui::font(TV::Face::text, 11));
  connect(weekends, &QCheckBox::toggled, this, [this](bool on) { peakWeekends_ = on; });
  touStack->addWidget(weekends);
  manual->addWidget(timeOfUseBox_);
  auto [flatBox, flatField] = rateField(QStringLiteral("$/kWh"), manualBox_, QStringLiteral("flatRate"));
  flatBox_ = flatBox;
  flatRate_ = flatField;
  manual->addWidget(flatBox_);
  // Starts empty and is hidden while empty. saveManualRate() fills or clears it, and the next
  // renderElectricity() shows or hides it accordingly.
  manualError_ = note(QString(), 11, TV::warning, manualBox_);
  manualError_->setObjectName(QStringLiteral("manualError"));
  manual->addWidget(manualError_);
  saveRate_ = button(QStringLiteral("Save my rate"), ButtonStyle::primary, manualBox_);
  connect(saveRate_, &QPushButton::clicked, this, [this] { saveManualRate(); });
  manual->addWidget(row(manualBox_, {saveRate_}));
  stack->addWidget(manualBox_);

  readout_ = new QWidget(card);
  auto* readoutStack = new QVBoxLayout(readout_);
  readoutStack->setContentsMargins(0, 2, 0, 0);
  readoutStack->setSpacing(4);
  stack->addWidget(readout_);
  stack->addWidget(note(QString::fromUtf8("Rates come from the public Utility Rate Database and cover energy charges only "
                                          "\xE2\x80\x94 fixed monthly fees, taxes, and tiered usage bands aren't included. "
                                          "Costs shown are the extra power your computer drew while running jobs, above its "
                                          "normal idle draw."),
                        10, TV::text3, card));
  return card;
}

// Brings the kept card up to date. Lasting widgets only change text, visibility or enabled state,
// while the tariff part and the power readout are emptied and built again. It does nothing until
// the card has been built.
void SettingsPage::renderElectricity() {
  if (!electricity_) return;
  // While the owner is in the field, its text wins over the facts; otherwise a code that changed
  // elsewhere is shown. setText() does not emit textEdited, so this does not store the code again.
  if (!postalCode_->hasFocus() && postalCode_->text().toStdString() != facts_.postalCode) {
    postalCode_->setText(q(facts_.postalCode));
  }
  // A code made up of spaces and tabs counts as empty. The characters are removed from a copy, so
  // the field keeps what was typed.
  lookUpButton_->setEnabled(!lookupBusy_ && !QString(postalCode_->text()).remove(QChar(' ')).remove(QChar('\t')).isEmpty());
  locationButton_->setEnabled(!lookupBusy_);
  manualToggle_->setText(showManualEntry_ ? QStringLiteral("Hide manual entry") : QStringLiteral("Enter my own rate"));
  manualBox_->setVisible(showManualEntry_);
  timeOfUseBox_->setVisible(timeOfUse_->isChecked());
  flatBox_->setVisible(!timeOfUse_->isChecked());
  manualError_->setVisible(!manualError_->text().isEmpty());

  clearRows(electricityTop_);
  auto* top = static_cast<QVBoxLayout*>(electricityTop_->layout());
  if (!facts_.tariff) {
    top->addWidget(note(QStringLiteral("Add your location and we'll look up your utility's published rates, including "
                                       "off-peak pricing. Or enter your own rate below."),
                        11, TV::text2, electricityTop_));
  } else {
    const ElectricityTariff& tariff = *facts_.tariff;
    auto* price = mono(q(R::dollars3(tariff.averageUSDPerKWh)), 20, TV::text, electricityTop_, TV::Weight::medium);
    price->setObjectName(QStringLiteral("tariffPrice"));
    // The label knows two origins: a tariff from the utility says so, and any other source reads
    // as entered by the owner.
    top->addWidget(row(electricityTop_,
                       {price, note(QStringLiteral("per kWh"), 11, TV::text3, electricityTop_), nullptr,
                        mono(tariff.source == RateSource::utility ? QStringLiteral("FROM YOUR UTILITY") : QStringLiteral("ENTERED BY YOU"),
                             9, TV::text3, electricityTop_, TV::Weight::medium)}));
    if (!tariff.utilityName.empty()) {
      top->addWidget(note(q(tariff.utilityName + " \xC2\xB7 " + tariff.tariffName), 11, TV::text2, electricityTop_));
    }
    // A flat tariff has no range, so it gets neither the time-of-use line nor the price for the
    // present hour, which would only repeat the average above.
    if (const auto range = tariff.rateRange()) {
      top->addWidget(note(q("Time-of-use: " + R::dollars3(range->low) + " off-peak to " + R::dollars3(range->high) +
                            " at peak. Costs below are priced hour by hour, not at the average."),
                          11, TV::text2, electricityTop_));
      if (facts_.currentRate) {
        top->addWidget(mono(q("Right now: " + R::dollars3(*facts_.currentRate) + "/kWh"), 11, TV::silver2, electricityTop_));
      }
    }
    if (facts_.cheapestWindow) {
      // Copied so that the handler below keeps the window the owner saw on the button. The facts
      // may have been replaced by a newer snapshot before it is pressed.
      const CheapestWindow window = *facts_.cheapestWindow;
      top->addWidget(note(q(R::cheapestHoursText(window)), 11, TV::text2, electricityTop_));
      auto* apply = button(scheduleApplied_ ? QStringLiteral("Schedule updated") : QStringLiteral("Only run during these hours"),
                           ButtonStyle::ghost, electricityTop_);
      apply->setObjectName(QStringLiteral("applyOffPeak"));
      apply->setEnabled(!scheduleApplied_);
      // The service changes the schedule, and the working copy is not touched here. The new hours
      // reach the quiet-hours card when a snapshot brings back the changed config. Until the
      // tariff changes, scheduleApplied_ keeps the button disabled with its confirming text.
      connect(apply, &QPushButton::clicked, this, [this, window] {
        hooks_.service->applyOffPeakSchedule(window);
        scheduleApplied_ = true;
        renderElectricity();
      });
      top->addWidget(row(electricityTop_, {apply, scheduleApplied_ ? note(QStringLiteral("Change it any time under Schedule."),
                                                                          10, TV::text3, electricityTop_)
                                                                   : nullptr}));
      top->addWidget(note(QString::fromUtf8("This limits when this computer accepts work, so it will earn less overall "
                                            "\xE2\x80\x94 it trades total earnings for a lower power cost per job."),
                          10, TV::text3, electricityTop_));
    }
  }
  if (lookupBusy_) top->addWidget(spinner(electricityTop_));
  // A look-up can bring several plans. The list stays after one is picked, so the owner can still
  // change to another; a new look-up or a manual rate clears it.
  if (!candidates_.empty()) {
    top->addWidget(note(QStringLiteral("Your utility files several residential plans. If you're on a different one, pick it:"),
                        11, TV::text2, electricityTop_));
    for (const ElectricityTariff& plan : candidates_) {
      auto* pick = new QPushButton(electricityTop_);
      pick->setFlat(true);
      pick->setObjectName(QStringLiteral("candidatePlan"));
      pick->setAccessibleName(q(plan.tariffName));
      auto* layout = new QHBoxLayout(pick);
      layout->setContentsMargins(0, 3, 0, 3);
      layout->addWidget(note(q(plan.tariffName), 11, TV::text2, pick));
      layout->addStretch(1);
      layout->addWidget(mono(q(R::dollars3(plan.averageUSDPerKWh)), 11, TV::text3, pick));
      pick->setMinimumHeight(22);
      // The plan is captured by value, since the candidate list may be cleared while the button
      // exists. Source and time are set at the moment of choice. A different tariff may have other
      // cheapest hours, so the schedule button becomes available again.
      connect(pick, &QPushButton::clicked, this, [this, plan] {
        ElectricityTariff chosen = plan;
        chosen.source = RateSource::utility;
        chosen.fetchedAt = hooks_.now();
        facts_.tariff = chosen;
        hooks_.service->setTariff(chosen);
        scheduleApplied_ = false;
        renderElectricity();
      });
      top->addWidget(pick);
    }
  }
  if (lookupError_) {
    auto* error = note(q(*lookupError_), 11, TV::warning, electricityTop_);
    error->setObjectName(QStringLiteral("lookupError"));
    top->addWidget(error);
  }

  clearRows(readout_);
  // Without a power reading the whole readout is hidden, and no zero is shown in its place.
  readout_->setVisible(facts_.liveWatts.has_value());
  if (facts_.liveWatts) {
    auto* readoutStack = static_cast<QVBoxLayout*>(readout_->layout());
    // The array holds two texts. The total goes to the start and is not read until the row is
    // built below, so the part from jobs is written from byte 32 on to leave it intact. A total
    // such as 45 W needs five bytes with its terminator.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f W", *facts_.liveWatts);
    QLabel* marginal = nullptr;
    QLabel* cost = nullptr;
    if (facts_.marginalWatts > 0) {
      std::snprintf(buffer + 32, 32, "%.0f W from jobs", facts_.marginalWatts);
      marginal = mono(q(buffer + 32), 11, TV::silver2, readout_);
    }
    if (facts_.currentRate) {
      // Watts over 1000 give kilowatts, and times the price per kWh that is dollars per hour. With
      // 150 W from jobs at 0.20 it is 0.15 * 0.20 = 0.03, shown as $0.030/hr. A result of zero or
      // below gets no label.
      const double perHour = facts_.marginalWatts / 1000.0 * *facts_.currentRate;
      if (perHour > 0) {
        char costText[48];
        std::snprintf(costText, sizeof costText, "\xE2\x89\x88 $%.3f/hr", perHour);
        cost = mono(q(costText), 11, TV::text3, readout_);
      }
    }
    // Either label may be null, when no job draws extra power or no rate is known, and the row
    // then puts flexible space in its place.
    readoutStack->addWidget(row(readout_, {mono(q(buffer), 12, TV::text2, readout_), marginal, cost}, true, 10));
    readoutStack->addWidget(note(facts_.isMeasured ? QStringLiteral("Measured from this computer's power sensors.")
                                                   : QString::fromUtf8("Estimated from this computer's processor \xE2\x80\x94 "
                                                                       "power sensors aren't readable here."),
                                 10, TV::text3, readout_));
  }
}

// Asks the service for published rates, by postal code or, without one, by location. A signed-out
// owner gets a sentence on the card and no request is sent.
void SettingsPage::lookUp(std::optional<std::string> postalCode) {
  if (!facts_.signedIn) {
    lookupError_ = std::string(R::kSignInForRates);
    renderElectricity();
    return;
  }
  // Old errors and plans are removed before the request, so nothing from an earlier place stays
  // beside the spinner, even if this look-up fails. The busy flag also disables both look-up
  // buttons in the redraw.
  lookupBusy_ = true;
  lookupError_.reset();
  candidates_.clear();
  renderElectricity();
  hooks_.service->lookUpRates(std::move(postalCode), onPage([](SettingsPage& page, SettingsService::RateLookupOutcome outcome) {
    if (outcome.error) {
      page.lookupError_ = std::move(outcome.error);
    } else {
      page.candidates_ = std::move(outcome.candidates);
      page.scheduleApplied_ = false;
    }
    page.lookupBusy_ = false;
    // The outcome used here carries only plans or an error. The tariff and the figures derived
    // from it are read from the service's facts, so they have to be fetched again before drawing.
    page.facts_ = page.hooks_.service->facts();
    page.renderElectricity();
  }));
}

// Collects the form into one entry and lets manualTariff() judge it. Both kinds of price are
// passed along, and timeOfUse tells which of them count.
void SettingsPage::saveManualRate() {
  R::ManualRate entry;
  entry.timeOfUse = timeOfUse_->isChecked();
  entry.flat = flatRate_->text().toStdString();
  entry.peak = peakRate_->text().toStdString();
  entry.offPeak = offPeakRate_->text().toStdString();
  entry.peakStart = peakStart_;
  entry.peakEnd = peakEnd_;
  entry.peakWeekends = peakWeekends_;
  const R::ManualRateOutcome outcome = R::manualTariff(entry, hooks_.now());
  // A rejected entry stores nothing and leaves the form open with its text, so the owner can
  // correct it under the message.
  if (outcome.error) {
    manualError_->setText(q(*outcome.error));
    renderElectricity();
    return;
  }
  manualError_->clear();
  // The page's own copy is set so that the new price shows at once, without waiting for a
  // snapshot. The plans from a look-up no longer apply to a rate of the owner's own, and the form
  // closes but keeps its text.
  facts_.tariff = outcome.tariff;
  hooks_.service->setTariff(outcome.tariff);
  scheduleApplied_ = false;
  candidates_.clear();
  showManualEntry_ = false;
  renderElectricity();
}

}  // namespace tolvane::ui

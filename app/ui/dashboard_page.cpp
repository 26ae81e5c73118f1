/*
 * Builds the dashboard's widgets once and afterwards refreshes them in place from a copy of the
 * page state. The constructor runs build(), which creates the sections from top to bottom and ends
 * with a first draw(). Later showSnapshot() replaces the copy and draws again, as does closing the
 * banner. draw() relies on the widget pointers set by the build functions, so a new widget must
 * exist before that first call. Task and activity rows are the exception to refreshing in place:
 * they are removed and made anew on each draw. Requests to the rest of the program leave through
 * optional hooks.
 */
#include "app/ui/dashboard_page.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/info_bubble.h"
#include "app/ui/page_column.h"
#include "app/ui/sheets.h"
#include "app/ui/status_dot.h"
#include "app/ui/theme.h"
#include "app/ui/utilization_sparkline.h"
#include "app/ui/window_model.h"

namespace tolvane::ui {

namespace {

using namespace DashboardModel;

// The 80% named in this text is also the bound at which drawReliability() brightens the uptime
// figure, so the two should change together.
const QString kReliabilityInfo = QStringLiteral(
    "How reliably this computer finishes the jobs it takes (0\u2013100). Our router uses it to decide which computer "
    "gets the next job \u2014 it does not decide your payouts. Finishing a job nudges it up; a job that times out or "
    "drops off nudges it down. Turning work down, unusable inputs, and our own errors don't count against you. "
    "Staying online means more finished jobs \u2014 and 80%+ uptime over 7 days earns the weekly bonus. Payouts "
    "depend on the verified checks below, not on this score.");

// What sets one chart apart from the next. The pointer to member picks the figure to read from a
// history point, so drawUtilization() can fill the charts with one loop and no branch per chart.
struct ChartSpec {
  const char* label;
  const char* info;
  TV::Color tint;
  double TelemetryHistory::Point::*value;
};
// No Neural Engine chart: a Linux computer has none to show.
const ChartSpec kCharts[2] = {
    {"CPU", "How hard the main processor has worked in the last 30 minutes.", TV::blue,
     &TelemetryHistory::Point::cpu},
    {"GPU", "How hard the graphics processor has worked in the last 30 minutes (zero without one).", TV::silver1,
     &TelemetryHistory::Point::gpu},
};

// The verification banner: a rounded panel outlined in a faint blue.
class Banner : public QWidget {
 public:
  explicit Banner(QWidget* parent) : QWidget(parent) {}

 protected:
  // A pen one pixel wide is centred on its path, so the rectangle is drawn in by half a pixel on
  // each side. For a banner 200 wide the path runs from 0.5 to 199.5 and the line covers 0 to 200;
  // without the inset its outer half would be clipped.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(TV::withAlpha(TV::blue, 0.35)), 1));
    painter.setBrush(color(TV::panel));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
};

// Title row of a card. The layout is returned without a parent and the caller must add it to the
// card's stack, which then owns it; the labels belong to the given parent from the start. An empty
// info text leaves the bubble out.
QHBoxLayout* header(const QString& title, const QString& info, QWidget* parent) {
  auto* row = new QHBoxLayout();
  row->setSpacing(6);
  row->addWidget(eyebrow(title, TV::text3, parent));
  if (!info.isEmpty()) row->addWidget(new InfoBubble(info, parent));
  row->addStretch(1);
  return row;
}

}  // namespace

// Hooks may be left empty: they are tested before they are called, so the page also works without
// them.
DashboardPage::DashboardPage(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("dashboardPage"));
  build();
}

void DashboardPage::build() {
  QVBoxLayout* column = pageColumn(this, kMaxColumnWidth);
  // pageColumn() hands back the layout, and the widget carrying that layout is the parent of the
  // sections built below.
  column_ = column->parentWidget();
  QWidget* host = column_;

  buildBanner(column, host);
  buildHero(column, host);
  buildTodayStrip(column, host);
  buildReliability(column, host);
  buildUtilization(column, host);
  buildComputerAndActivity(column, host);
  // The stretch takes up the spare height, so the sections stay together at the top in a tall
  // window.
  column->addStretch(1);

  // This must stay last, as draw() touches widgets from all the sections. It runs on a default
  // PageData, so before the first snapshot the page reads "Offline or asleep."
  draw();
}

// Verification banner.
void DashboardPage::buildBanner(QVBoxLayout* column, QWidget* host) {
  banner_ = new Banner(host);
  banner_->setObjectName(QStringLiteral("verifyBanner"));
  auto* bannerRow = new QHBoxLayout(banner_);
  bannerRow->setContentsMargins(14, 14, 14, 14);
  bannerRow->setSpacing(12);
  bannerRow->addWidget(symbolLabel("envelope", TV::blue, 14, banner_));
  auto* bannerText = new QVBoxLayout();
  bannerText->setSpacing(2);
  bannerText->addWidget(textLabel(QStringLiteral("Verify your email before your first payout"), TV::Face::text, 13,
                                  TV::Weight::medium, TV::text, banner_));
  bannerText->addWidget(wrapping(textLabel(
      QStringLiteral("Your computer can help now. You'll need a verified email before payouts can move."),
      TV::Face::text, 11, TV::Weight::regular, TV::text2, banner_)));
  // The stretch factor gives the text the spare width and keeps the two buttons at the right edge.
  bannerRow->addLayout(bannerText, 1);
  auto* enterCode = button(QStringLiteral("Enter code"), ButtonStyle::ghost, banner_);
  enterCode->setObjectName(QStringLiteral("enterCode"));
  connect(enterCode, &QPushButton::clicked, this, [this] { openVerifySheet(); });
  bannerRow->addWidget(enterCode);
  auto* close = new QPushButton(banner_);
  close->setObjectName(QStringLiteral("closeBanner"));
  close->setIcon(QIcon(symbol("xmark", color(TV::text3), 10, devicePixelRatioF())));
  close->setAccessibleName(QStringLiteral("Close"));
  styleButton(close, ButtonStyle::plain);
  close->setContentsMargins(4, 0, 0, 0);
  // Dismissal is kept as a flag that bannerShown() receives on each draw, so a later snapshot does
  // not bring the banner back. The draw() here hides it at once instead of at the next snapshot.
  connect(close, &QPushButton::clicked, this, [this] {
    bannerDismissed_ = true;
    draw();
  });
  bannerRow->addWidget(close);
  column->addWidget(banner_);
}

// Hero.
void DashboardPage::buildHero(QVBoxLayout* column, QWidget* host) {
  auto* hero = new QWidget(host);
  auto* heroRow = new QHBoxLayout(hero);
  heroRow->setContentsMargins(0, 4, 0, 0);
  heroRow->setSpacing(16);
  // The colour is a starting value; draw() sets colour and pulse from the connection status.
  heroDot_ = new Dot(TV::silver3, 12, false, hero);
  heroRow->addWidget(heroDot_, 0, Qt::AlignTop);
  auto* heroText = new QVBoxLayout();
  heroText->setSpacing(4);
  headline_ = wrapping(textLabel(QString(), TV::Face::text, 22, TV::Weight::medium, TV::text, hero));
  headline_->setObjectName(QStringLiteral("headline"));
  // Selectable, so the owner can copy the cause into a report.
  reason_ = wrapping(textLabel(QString(), TV::Face::text, 13, TV::Weight::regular, TV::text2, hero));
  reason_->setObjectName(QStringLiteral("heroReason"));
  reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  email_ = textLabel(QString(), TV::Face::mono, 11, TV::Weight::regular, TV::text3, hero);
  email_->setObjectName(QStringLiteral("heroEmail"));
  heroText->addWidget(headline_);
  heroText->addWidget(reason_);
  heroText->addWidget(email_);
  heroRow->addLayout(heroText, 1);
  pause_ = button(QStringLiteral("Pause"), ButtonStyle::ghost, hero);
  pause_->setObjectName(QStringLiteral("pause"));
  // The button owns the effect. draw() fetches it back with an unchecked cast to set the opacity,
  // so another kind of effect, or none, must not be put here without changing that line.
  pause_->setGraphicsEffect(new QGraphicsOpacityEffect(pause_));
  // The click changes nothing on the page itself. The title and the enabled state follow the
  // status in a later snapshot.
  connect(pause_, &QPushButton::clicked, this, [this] {
    if (hooks_.togglePause) hooks_.togglePause();
  });
  heroRow->addWidget(pause_, 0, Qt::AlignTop);
  column->addWidget(hero);
}

// Today strip.
void DashboardPage::buildTodayStrip(QVBoxLayout* column, QWidget* host) {
  auto* strip = new QHBoxLayout();
  strip->setSpacing(12);
  // draw() holds the same three labels for the spoken text and fills the values by index, so order
  // and number must match there.
  const char* labels[3] = {"EARNED TODAY", "PAID JOBS", "AVG TIME"};
  for (int i = 0; i < 3; ++i) {
    Card* tile = stackCard(host, 6);
    tile->setObjectName(QStringLiteral("todayTile%1").arg(i));
    stackOf(tile)->addWidget(eyebrow(QString::fromLatin1(labels[i]), TV::text3, tile));
    tileValues_[i] = textLabel(QString(), TV::Face::mono, 22, TV::Weight::medium, i == 0 ? TV::positive : TV::text,
                               tile);
    stackOf(tile)->addWidget(tileValues_[i]);
    // Index 1 is the paid jobs tile, the one with a line for unpaid tests. draw() uses the same
    // index when it adds the caption to the spoken label.
    if (i == 1) {
      paidCaption_ = textLabel(QString(), TV::Face::text, 10, TV::Weight::regular, TV::text3, tile);
      stackOf(tile)->addWidget(paidCaption_);
    }
    // The tiles share one height but not the same number of lines; the stretch keeps the contents
    // at the top of each.
    stackOf(tile)->addStretch(1);
    tiles_[i] = tile;
    strip->addWidget(tile, 1);
  }
  // Built apart from the loop because it has more lines than the others and can be hidden. When it
  // is, the layout shares its width among the three remaining tiles.
  powerTile_ = stackCard(host, 6);
  powerTile_->setObjectName(QStringLiteral("powerTile"));
  stackOf(powerTile_)->addWidget(eyebrow(QStringLiteral("POWER TODAY"), TV::text3, powerTile_));
  powerCost_ = textLabel(QString(), TV::Face::mono, 22, TV::Weight::medium, TV::text2, powerTile_);
  powerCost_->setObjectName(QStringLiteral("powerCost"));
  powerWatts_ = textLabel(QString(), TV::Face::text, 10, TV::Weight::regular, TV::text3, powerTile_);
  powerWatts_->setObjectName(QStringLiteral("powerWatts"));
  powerNote_ = textLabel(QString(), TV::Face::text, 10, TV::Weight::regular, TV::text3, powerTile_);
  powerNote_->setObjectName(QStringLiteral("powerNote"));
  stackOf(powerTile_)->addWidget(powerCost_);
  stackOf(powerTile_)->addWidget(powerWatts_);
  stackOf(powerTile_)->addWidget(powerNote_);
  stackOf(powerTile_)->addStretch(1);
  strip->addWidget(powerTile_, 1);
  column->addLayout(strip);
}

// Reliability.
void DashboardPage::buildReliability(QVBoxLayout* column, QWidget* host) {
  reliability_ = stackCard(host, 14);
  reliability_->setObjectName(QStringLiteral("reliabilityCard"));
  stackOf(reliability_)->addItem(header(QStringLiteral("RELIABILITY"), kReliabilityInfo, reliability_));
  reliabilityBuilding_ = wrapping(textLabel(
      QStringLiteral("Building your score. It appears after this computer finishes its first jobs \u2014 keep the app "
                     "running to climb faster."),
      TV::Face::text, 12, TV::Weight::regular, TV::text2, reliability_));
  reliabilityBuilding_->setContentsMargins(0, 4, 0, 4);
  stackOf(reliability_)->addWidget(reliabilityBuilding_);
  // The figures and the "building" text above are both created here, and drawReliability() shows
  // one or the other. Keeping the figures in one widget lets a single call hide the lot.
  reliabilityFigures_ = new QWidget(reliability_);
  auto* figures = new QHBoxLayout(reliabilityFigures_);
  figures->setContentsMargins(0, 0, 0, 0);
  figures->setSpacing(24);
  auto* scoreBlock = new QHBoxLayout();
  scoreBlock->setSpacing(8);
  score_ = textLabel(QString(), TV::Face::mono, 34, TV::Weight::medium, TV::text, reliabilityFigures_);
  score_->setObjectName(QStringLiteral("score"));
  scoreBlock->addWidget(score_, 0, Qt::AlignBottom);
  auto* bandStack = new QVBoxLayout();
  bandStack->setSpacing(0);
  bandLabel_ = textLabel(QString(), TV::Face::text, 12, TV::Weight::medium, TV::text, reliabilityFigures_);
  bandLabel_->setObjectName(QStringLiteral("band"));
  bandStack->addStretch(1);
  bandStack->addWidget(bandLabel_);
  bandStack->addWidget(
      textLabel(QStringLiteral("out of 100"), TV::Face::text, 10, TV::Weight::regular, TV::text3, reliabilityFigures_));
  scoreBlock->addLayout(bandStack);
  figures->addLayout(scoreBlock);
  // The second parameter is a reference to a member pointer, so the lambda stores the new label in
  // uptime_ or checks_. Those pointers can be used only after the calls, which is why the object
  // names are set further down.
  const auto fact = [&](const QString& label, QLabel*& value) {
    auto* stack = new QVBoxLayout();
    stack->setSpacing(4);
    // The stretch pushes label and value to the bottom, in line with the large score beside them.
    stack->addStretch(1);
    stack->addWidget(eyebrow(label, TV::text3, reliabilityFigures_));
    value = textLabel(QString(), TV::Face::mono, 18, TV::Weight::medium, TV::text2, reliabilityFigures_);
    stack->addWidget(value);
    figures->addLayout(stack);
  };
  fact(QStringLiteral("UPTIME \u00B7 7D"), uptime_);
  fact(QStringLiteral("VERIFIED CHECKS"), checks_);
  uptime_->setObjectName(QStringLiteral("uptime"));
  checks_->setObjectName(QStringLiteral("checks"));
  figures->addStretch(1);
  stackOf(reliability_)->addWidget(reliabilityFigures_);
  payoutRow_ = new QWidget(reliability_);
  auto* payout = new QHBoxLayout(payoutRow_);
  payout->setContentsMargins(0, 0, 0, 0);
  payout->setSpacing(8);
  payoutIcon_ = new QLabel(payoutRow_);
  payoutIcon_->setObjectName(QStringLiteral("payoutIcon"));
  // Matches the size of 11 at which drawReliability() renders the icon, so the note beside it does
  // not shift when seal and hourglass change places.
  payoutIcon_->setFixedSize(11, 11);
  payoutNote_ = wrapping(textLabel(QString(), TV::Face::text, 11, TV::Weight::regular, TV::text2, payoutRow_));
  payoutNote_->setObjectName(QStringLiteral("payoutNote"));
  payout->addWidget(payoutIcon_);
  payout->addWidget(payoutNote_, 1);
  stackOf(reliability_)->addWidget(payoutRow_);
  column->addWidget(reliability_);
}

// Live utilisation.
void DashboardPage::buildUtilization(QVBoxLayout* column, QWidget* host) {
  utilization_ = stackCard(host, 14);
  utilization_->setObjectName(QStringLiteral("utilizationCard"));
  stackOf(utilization_)->addItem(header(
      QStringLiteral("LIVE UTILIZATION"),
      QStringLiteral("Shows how hard each part of your computer has worked in the last 30 minutes. Peaks mean it was "
                     "actively running a task."),
      utilization_));
  auto* charts = new QHBoxLayout();
  charts->setSpacing(16);
  // charts_ and chartColumns_ are indexed by position in kCharts, so both need at least as many
  // slots as that table has rows.
  for (std::size_t i = 0; i < std::size(kCharts); ++i) {
    auto* chart = new QWidget(utilization_);
    auto* stack = new QVBoxLayout(chart);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* title = new QHBoxLayout();
    title->setSpacing(4);
    title->addWidget(textLabel(qtText(kCharts[i].label), TV::Face::text, 11, TV::Weight::medium, TV::text2, chart));
    title->addWidget(new InfoBubble(qtText(kCharts[i].info), chart));
    title->addStretch(1);
    stack->addLayout(title);
    charts_[i] = new UtilizationSparkline(kCharts[i].tint, chart);
    stack->addWidget(charts_[i]);
    // Kept because the spoken description is put on the whole column, where it covers title and
    // chart together.
    chartColumns_[i] = chart;
    charts->addWidget(chart, 1);
  }
  stackOf(utilization_)->addLayout(charts);
  auto* thermalRow = new QHBoxLayout();
  thermalRow->setContentsMargins(0, 4, 0, 0);
  thermalRow->setSpacing(10);
  thermometer_ = new QLabel(utilization_);
  thermometer_->setObjectName(QStringLiteral("thermometer"));
  // The same size as the pixmap that drawUtilization() renders.
  thermometer_->setFixedSize(16, 16);
  thermalText_ = textLabel(QString(), TV::Face::text, 12, TV::Weight::regular, TV::text2, utilization_);
  thermalText_->setObjectName(QStringLiteral("thermal"));
  thermalRow->addWidget(thermometer_);
  thermalRow->addWidget(thermalText_);
  thermalRow->addWidget(
      new InfoBubble(QStringLiteral("We auto-pause if your computer gets too warm so it stays safe."), utilization_));
  thermalRow->addStretch(1);
  stackOf(utilization_)->addLayout(thermalRow);
  column->addWidget(utilization_);
}

// This computer.
void DashboardPage::buildComputerAndActivity(QVBoxLayout* column, QWidget* host) {
  thisComputer_ = stackCard(host, 10);
  thisComputer_->setObjectName(QStringLiteral("thisComputerCard"));
  stackOf(thisComputer_)->addItem(header(QStringLiteral("THIS COMPUTER"), QString(), thisComputer_));
  summary_ = wrapping(textLabel(QString(), TV::Face::text, 13, TV::Weight::regular, TV::text, thisComputer_));
  summary_->setObjectName(QStringLiteral("summary"));
  stackOf(thisComputer_)->addWidget(summary_);
  column->addWidget(thisComputer_);

  // Active tasks.
  Card* active = stackCard(host, 12);
  active->setObjectName(QStringLiteral("activeTasksCard"));
  activeEyebrow_ = eyebrow(QString(), TV::text3, active);
  activeEyebrow_->setObjectName(QStringLiteral("activeEyebrow"));
  stackOf(active)->addWidget(activeEyebrow_);
  noTasks_ = wrapping(textLabel(QString(), TV::Face::text, 12, TV::Weight::regular, TV::text2, active));
  noTasks_->setObjectName(QStringLiteral("noTasks"));
  noTasks_->setContentsMargins(0, 4, 0, 4);
  stackOf(active)->addWidget(noTasks_);
  // The rows get a container of their own, so drawTasks() can clear them without touching the
  // heading or the empty message. Its layout must remain a QVBoxLayout, as drawTasks() casts it
  // without a check.
  taskRows_ = new QWidget(active);
  taskRows_->setObjectName(QStringLiteral("taskRows"));
  auto* taskStack = new QVBoxLayout(taskRows_);
  taskStack->setContentsMargins(0, 0, 0, 0);
  taskStack->setSpacing(0);
  stackOf(active)->addWidget(taskRows_);
  column->addWidget(active);

  // Recent activity.
  Card* activity = stackCard(host, 12);
  activity->setObjectName(QStringLiteral("activityCard"));
  stackOf(activity)->addWidget(eyebrow(QStringLiteral("RECENT ACTIVITY"), TV::text3, activity));
  noActivity_ = wrapping(textLabel(
      QStringLiteral("Nothing yet. You'll see a feed of what your computer has been doing here."), TV::Face::text, 12,
      TV::Weight::regular, TV::text2, activity));
  noActivity_->setContentsMargins(0, 4, 0, 4);
  stackOf(activity)->addWidget(noActivity_);
  // The same arrangement as for the tasks: drawActivity() clears this container and casts its
  // layout to QVBoxLayout.
  activityRows_ = new QWidget(activity);
  activityRows_->setObjectName(QStringLiteral("activityRows"));
  auto* activityStack = new QVBoxLayout(activityRows_);
  activityStack->setContentsMargins(0, 0, 0, 0);
  activityStack->setSpacing(0);
  stackOf(activity)->addWidget(activityRows_);
  column->addWidget(activity);
}

void DashboardPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each return to the dashboard reloads the earnings summary.
  if (hooks_.loadEarnings) hooks_.loadEarnings();
}

// Takes over new page data and redraws. A snapshot without pages is ignored, so the page keeps
// showing what it had.
void DashboardPage::showSnapshot(const ShellSnapshot& snapshot) {
  if (!snapshot.pages) return;
  // A copy, so that a redraw between snapshots, such as after closing the banner, does not need
  // the snapshot to be alive.
  data_ = *snapshot.pages;
  seen_ = true;
  // A prompt opens the sheet once; the flag is handed back as consumed.
  if (data_.promptEmailVerification && !promptHandled_) {
    // The prompt flag may still be set in the snapshots that arrive before the hook's effect
    // shows. This member keeps them from opening the sheet again after the owner has closed it.
    promptHandled_ = true;
    openVerifySheet();
    if (hooks_.consumeEmailPrompt) hooks_.consumeEmailPrompt();
  } else if (!data_.promptEmailVerification) {
    // A snapshot without the prompt arms it again, so a later request opens the sheet once more.
    promptHandled_ = false;
  }
  draw();
}

void DashboardPage::openVerifySheet() {
  // The banner button and the prompt both lead here; while a sheet is open a second request does
  // nothing.
  if (verifySheet_) return;
  // Without a factory a placeholder sheet is shown. A factory must return a sheet, as the result
  // is used at once.
  Sheet* sheet = hooks_.makeVerifySheet
                     ? hooks_.makeVerifySheet(window())
                     : makePlaceholderSheet(window(), QStringLiteral("Verify your email"),
                                            QStringLiteral("Enter the code from the email we sent you."));
  sheet->setObjectName(QStringLiteral("verifyEmailSheet"));
  // Clearing the pointer lets the sheet be opened again. The deletion waits for the event loop
  // because this callback is stored in the sheet itself, and a direct delete would destroy the
  // function while it runs.
  sheet->onClose = [this, sheet] {
    verifySheet_ = nullptr;
    sheet->deleteLater();
  };
  verifySheet_ = sheet;
  sheet->open();
}

// Rewrites the page from data_ alone, whatever was shown before. Optional lines are hidden and
// also given an empty text, so no old wording stays in a hidden label.
void DashboardPage::draw() {
  const PageData& d = data_;
  banner_->setVisible(bannerShown(d, bannerDismissed_));

  heroDot_->set(WindowModel::footerStatus(d.status).dot, WindowModel::pulses(d.status));
  headline_->setText(qtText(statusSentence(d)));
  reason_->setVisible(d.offlineReason.has_value());
  reason_->setText(qtText(d.offlineReason.value_or("")));
  email_->setVisible(d.hasSession);
  email_->setText(qtText(d.email));
  pause_->setText(qtText(WindowModel::pauseTitle(d.status)));
  // The title changes with the status, so the spoken name is taken from it each time.
  pause_->setAccessibleName(pause_->text());
  const bool pauseEnabled = WindowModel::pauseEnabled(d.status);
  pause_->setEnabled(pauseEnabled);
  // The cast relies on the effect that buildHero() installed. At 0.4 the button looks faded while
  // it cannot be pressed.
  static_cast<QGraphicsOpacityEffect*>(pause_->graphicsEffect())->setOpacity(pauseEnabled ? 1.0 : 0.4);

  // Today strip.
  const std::string values[3] = {earningsToday(d), d.jobsToday, d.avgJobDuration};
  const char* labels[3] = {"EARNED TODAY", "PAID JOBS", "AVG TIME"};
  const auto caption = unpaidCaption(d.unpaidJobsToday);
  for (int i = 0; i < 3; ++i) {
    tileValues_[i]->setText(qtText(values[i]));
    speakAs(tiles_[i], qtText(tileAccessibleLabel(labels[i], values[i], i == 1 ? caption : std::nullopt)));
  }
  paidCaption_->setVisible(caption.has_value());
  paidCaption_->setText(qtText(caption.value_or("")));

  // Power tile: nothing (and no room) without a tariff.
  const EnergyFigures& e = d.energy;
  powerTile_->setVisible(e.hasTariff);
  // The dash needs both: no live reading and no cost so far. A cost of 0.12 without a live reading
  // still shows "$0.12", and a live reading with no cost yet shows "$0.00".
  const bool noReading = !e.liveWatts && e.costTodayUSD == 0;
  const QString cost = noReading ? QStringLiteral("\u2014") : qtText(dollars2(e.costTodayUSD));
  powerCost_->setText(cost);
  const auto watts = jobWattsLine(e.marginalWatts);
  powerWatts_->setVisible(watts.has_value());
  powerWatts_->setText(qtText(watts.value_or("")));
  // Without a power sensor the tile says so rather than showing a zero.
  QString note;
  if (!e.liveWatts) {
    note = QStringLiteral("No power reading on this computer");
  } else if (!e.isMeasured) {
    // Reached when there is a figure that was not measured. With a measured one the note stays
    // empty and its line is hidden.
    note = QStringLiteral("Estimated: no power sensor readable here");
  }
  powerNote_->setVisible(!note.isEmpty());
  powerNote_->setText(note);
  // For speech the unit is written out: "12 W from jobs now" is cut at its first space to "12" and
  // read as "12 watts from jobs now". Without a watts line the note is spoken instead.
  speakAs(powerTile_, QStringLiteral("Power today: %1").arg(cost),
          watts ? QStringLiteral("%1 watts from jobs now").arg(qtText(watts->substr(0, watts->find(' ')))) : note);

  drawReliability();
  // Both cards depend on the capability profile. They are filled below even while hidden, which is
  // harmless because the rules accept missing data.
  utilization_->setVisible(d.capability.has_value());
  thisComputer_->setVisible(d.capability.has_value());
  drawUtilization();
  summary_->setText(qtText(humanizedMacSummary(d.capability)));
  drawTasks();
  drawActivity();
}

void DashboardPage::drawReliability() {
  const auto& snapshot = data_.reliability;
  reliabilityBuilding_->setVisible(!snapshot);
  reliabilityFigures_->setVisible(snapshot.has_value());
  payoutRow_->setVisible(snapshot.has_value());
  // The widgets that need a snapshot are hidden by now, so their old texts can stay; going on
  // would read an empty optional.
  if (!snapshot) return;
  // The band is taken from the raw score and the figure beside it is rounded, so 0.8499 shows 85
  // with the label "Good". Figure and label share the band's colour.
  const Band b = band(snapshot->score);
  score_->setText(QString::number(scoreNumber(snapshot->score)));
  setLabelColor(score_, b.tint);
  bandLabel_->setText(qtText(b.label));
  setLabelColor(bandLabel_, b.tint);
  uptime_->setText(QStringLiteral("%1%").arg(snapshot->uptime7dPct));
  setLabelColor(uptime_, snapshot->uptime7dPct >= 80 ? TV::text : TV::text2);
  checks_->setText(QString::number(snapshot->goldenPasses));
  // From three passes on the count is drawn in the stronger text colour, as the uptime is from 80
  // percent. These bounds affect the colour alone; the payout note and the icon come from their
  // own rules.
  setLabelColor(checks_, snapshot->goldenPasses >= 3 ? TV::text : TV::text2);
  const bool seal = showsSeal(*snapshot);
  // Rendered again on each draw with the current pixel ratio, so after a move to a screen of
  // another density the next draw is sharp.
  payoutIcon_->setPixmap(symbol(seal ? "checkmark-seal" : "hourglass", color(seal ? TV::positive : TV::silver2), 11,
                                devicePixelRatioF()));
  payoutIcon_->setAccessibleName(seal ? QStringLiteral("checkmark.seal") : QStringLiteral("hourglass"));
  payoutNote_->setText(qtText(payoutGateNote(*snapshot)));
}

void DashboardPage::drawUtilization() {
  for (std::size_t i = 0; i < std::size(kCharts); ++i) {
    std::vector<double> values;
    values.reserve(data_.history.size());
    // The history is oldest first and that order must be kept: the chart draws left to right, and
    // percent() takes the last value as the newest. CPU values of 0.3 and then 0.125 are spoken as
    // 13 percent.
    for (const auto& point : data_.history) values.push_back(point.*(kCharts[i].value));
    charts_[i]->setValues(values);
    speakAs(chartColumns_[i],
            QStringLiteral("%1 utilization %2 percent").arg(qtText(kCharts[i].label)).arg(percent(values)),
            qtText(kCharts[i].info));
  }
  const ThermalLook look = thermal(data_.telemetry);
  thermometer_->setPixmap(symbol("thermometer", color(look.tint), 16, devicePixelRatioF()));
  thermalText_->setText(QStringLiteral("Temperature: %1").arg(qtText(look.text)));
}

void DashboardPage::drawTasks() {
  const auto& tasks = data_.activeTasks;
  activeEyebrow_->setText(QStringLiteral("ACTIVE \u00B7 %1").arg(tasks.size()));
  noTasks_->setVisible(tasks.empty());
  noTasks_->setText(qtText(emptyActiveTasksMessage(data_.availability, data_.idleOnlyMode)));
  // The old rows must go before new ones are added, or each snapshot would append the whole list
  // again.
  clearRows(taskRows_);
  auto* stack = static_cast<QVBoxLayout*>(taskRows_->layout());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const TaskAssignment& task = tasks[i];
    auto* row = new QWidget(taskRows_);
    row->setObjectName(QStringLiteral("taskRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    line->setSpacing(10);
    line->addWidget(new Dot(TV::blue, 6, false, row));
    auto* text = new QVBoxLayout();
    text->setSpacing(2);
    text->addWidget(textLabel(qtText(WindowModel::taskTitle(task.type)), TV::Face::text, 13, TV::Weight::medium, TV::text,
                              row));
    text->addWidget(
        textLabel(qtText(WindowModel::priorityLabel(task.priority)), TV::Face::mono, 10, TV::Weight::regular, TV::text3, row));
    line->addLayout(text, 1);
    line->addWidget(textLabel(qtText(shortTaskId(task.id)), TV::Face::mono, 10, TV::Weight::regular, TV::text4, row));
    stack->addWidget(row);
    // A rule is drawn between rows but not after the last, so three tasks get two rules.
    if (i + 1 < tasks.size()) {
      QWidget* rule = softRule(taskRows_);
      rule->setObjectName(QStringLiteral("taskRule"));
      stack->addWidget(rule);
    }
  }
  taskRows_->setVisible(!tasks.empty());
}

void DashboardPage::drawActivity() {
  const auto& entries = data_.activity;
  noActivity_->setVisible(entries.empty());
  clearRows(activityRows_);
  auto* stack = static_cast<QVBoxLayout*>(activityRows_->layout());
  // A cap on the page's side as well: 25 entries would give 20 rows. As the list is newest first,
  // the oldest are the ones left out.
  const std::size_t shown = std::min(entries.size(), kActivityShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& entry = entries[i];
    auto* row = new QWidget(activityRows_);
    row->setObjectName(QStringLiteral("activityRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 6, 0, 6);
    line->setSpacing(10);
    // The age is measured against the moment stored in the data, not the clock at drawing time, so
    // a redraw without a new snapshot shows the same ages.
    QLabel* age = textLabel(qtText(relativeTime(entry.at, data_.now)), TV::Face::mono, 10, TV::Weight::regular, TV::text3,
                            row);
    // One width for the age column makes the messages start at the same place, whether the age
    // reads "just now" or "42s ago".
    age->setFixedWidth(70);
    line->addWidget(age, 0, Qt::AlignTop);
    QLabel* message =
        wrapping(textLabel(qtText(entry.message), TV::Face::text, 12, TV::Weight::regular, activityTint(entry.kind), row));
    message->setObjectName(QStringLiteral("activityMessage"));
    line->addWidget(message, 1, Qt::AlignTop);
    stack->addWidget(row);
  }
  activityRows_->setVisible(shown > 0);
}

}  // namespace tolvane::ui

/*
 * Draws the earnings page from snapshots of page data and redraws it when the earnings or energy
 * figures change. Coming on screen triggers the load hook, while data arrives separately through
 * showSnapshot, which compares it with what was last drawn and then picks the reserved or the
 * populated layout. Both layouts clear and refill the same body widget, so the header above it is
 * built just once, in the constructor. The after-electricity card belongs to the populated layout
 * and is made anew with each such draw. Buttons act through hooks, which may be left unset.
 */
#include "app/ui/earnings_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/app_shell.h"
#include "app/ui/page_column.h"
#include "app/ui/theme.h"

namespace tolvane::ui {

namespace {

using namespace DashboardModel;

QLabel* eyebrowLabel(const QString& text, QWidget* parent) { return eyebrow(text, TV::text3, parent); }

// A figure: label, amount and caption, sharing the row's width.
QWidget* figure(const QString& label, const QString& value, double valueSize, const TV::Color& valueTint,
                const QString& caption, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* stack = new QVBoxLayout(box);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);
  stack->addWidget(eyebrowLabel(label, box));
  QLabel* amount = textLabel(value, TV::Face::mono, valueSize, TV::Weight::medium, valueTint, box);
  // Each figure gets this same object name, so a lookup by name on the page can match several
  // labels.
  amount->setObjectName(QStringLiteral("figureValue"));
  stack->addWidget(amount);
  // With an empty caption no label is added, so the after-electricity metrics take up no extra
  // line or spacing.
  if (!caption.isEmpty()) {
    stack->addWidget(wrapping(textLabel(caption, TV::Face::text, 10, TV::Weight::regular, TV::text3, box)));
  }
  // Takes up the spare height, which keeps label and amount at the top when a neighbour in the row
  // is taller because its caption wraps.
  stack->addStretch(1);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return box;
}

// The reserved trend: a panel with one centred line.
class TrendPlaceholder : public QWidget {
 public:
  explicit TrendPlaceholder(QWidget* parent) : QWidget(parent) {
    setFixedHeight(140);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textLabel(QStringLiteral("Your daily earnings will chart here."), TV::Face::text, 12,
                                TV::Weight::regular, TV::text3, this),
                      0, Qt::AlignCenter);
  }

 protected:
  // Paints just the rounded background. The centred text is a child label, which Qt draws after
  // its parent and so on top of the panel.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(TV::panel2));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};

}  // namespace

AfterElectricityCard::AfterElectricityCard(QWidget* parent, std::function<void()> onEditRate)
    : QWidget(parent), onEditRate_(std::move(onEditRate)) {
  setObjectName(QStringLiteral("afterElectricityCard"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Gives the card its first content from default figures, so content_ is set from construction
  // on. It has to come after the layout is installed, because present() ends by adding to
  // layout().
  present(EnergyFigures{}, Decimal());
}

// Rebuilds the whole card on each call instead of updating labels in place. One of three bodies
// results: the three metrics when the figures are populated, the stored rate when there is just
// that, or an invitation to enter a rate.
void AfterElectricityCard::present(const EnergyFigures& energy, const Decimal& gross7USD) {
  const AfterElectricity figures = afterElectricity(energy, gross7USD);
  populated_ = figures.populated;
  // Hiding and detaching take the old card off the screen and out of the layout at once, while
  // deleteLater() leaves its destruction to the event loop. That matters if the edit button's own
  // click leads back here: the button must outlive the signal it is still emitting. On the first
  // call there is nothing to retire.
  if (content_) {
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  Card* card = stackCard(this, figures.populated ? 10 : 8);
  content_ = card;
  QVBoxLayout* stack = stackOf(card);
  stack->addWidget(eyebrowLabel(QStringLiteral("AFTER ELECTRICITY"), card));
  QPushButton* edit = nullptr;
  if (figures.populated) {
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    // Earned and power cost have fixed tints; the net figure's tint follows figures.netNegative,
    // so a loss is told apart by colour too.
    const struct {
      const char* label;
      std::string value;
      TV::Color tint;
    } metrics[3] = {{"EARNED (7 DAYS)", figures.gross, TV::positive},
                    {"POWER COST", figures.cost, TV::text2},
                    {"NET", figures.net, figures.netNegative ? TV::negative : TV::positive}};
    for (const auto& m : metrics) {
      QWidget* box = figure(QString::fromLatin1(m.label), qtText(m.value), 18, m.tint, QString(), card);
      // Label and value sit in two separate labels; this joins them with a colon into one phrase
      // for the box as a whole.
      speakAs(box, qtText(capitalizeWords(m.label) + ": " + m.value));
      row->addWidget(box, 1);
    }
    stack->addLayout(row);
    if (figures.rateSentence) {
      QLabel* sentence =
          wrapping(textLabel(qtText(*figures.rateSentence), TV::Face::text, 11, TV::Weight::regular, TV::text2, card));
      sentence->setObjectName(QStringLiteral("rateSentence"));
      stack->addWidget(sentence);
    }
    QLabel* note = wrapping(textLabel(qtText(figures.powerNote), TV::Face::text, 10, TV::Weight::regular, TV::text3, card));
    note->setObjectName(QStringLiteral("powerNote"));
    stack->addWidget(note);
    edit = button(QStringLiteral("Change my electricity rate"), ButtonStyle::ghost, card);
  } else if (figures.storedRate) {
    // A rate is stored but there are no populated figures yet, so the rate stands in for the
    // metrics and the button still speaks of changing it.
    QLabel* rate = wrapping(textLabel(qtText(*figures.storedRate), TV::Face::text, 12, TV::Weight::regular, TV::text2, card));
    rate->setObjectName(QStringLiteral("storedRate"));
    stack->addWidget(rate);
    edit = button(QStringLiteral("Change my electricity rate"), ButtonStyle::ghost, card);
  } else {
    stack->addWidget(wrapping(textLabel(
        QStringLiteral("Add your electricity rate and this card shows what your compute nets after power \u2014 "
                       "including off-peak pricing if your utility charges it."),
        TV::Face::text, 12, TV::Weight::regular, TV::text2, card)));
    edit = button(QStringLiteral("Set up electricity costs"), ButtonStyle::ghost, card);
  }
  // Each of the three branches above has set edit, so it is not null here. A new branch must
  // create its button too.
  edit->setObjectName(QStringLiteral("editRate"));
  connect(edit, &QPushButton::clicked, this, [this] {
    if (onEditRate_) onEditRate_();
  });
  stack->addWidget(edit);
  layout()->addWidget(card);
}

EarningsPage::EarningsPage(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("earningsPage"));
  QVBoxLayout* column = pageColumn(this, kMaxColumnWidth);
  // The labels and body_ are created under the widget that the column layout manages, not under
  // the page itself, because a layout places children of its own parent widget.
  QWidget* host = column->parentWidget();
  auto* header = new QVBoxLayout();
  header->setSpacing(8);
  header->addWidget(eyebrowLabel(QStringLiteral("EARNINGS"), host));
  header->addWidget(textLabel(QStringLiteral("Track completed work and payouts."), TV::Face::text, 26,
                              TV::Weight::medium, TV::text, host));
  header->addWidget(wrapping(textLabel(
      QStringLiteral("Earnings accrue per completed paid job and pay out weekly via Stripe Connect, in US dollars. "
                     "Test jobs from Tolvane's own account don't pay \u2014 they're marked Unpaid test in Jobs."),
      TV::Face::text, 13, TV::Weight::regular, TV::text2, host)));
  header->addWidget(wrapping(textLabel(
      QStringLiteral("You receive 80\u2013100% of the customer price on jobs you complete, depending on your provider "
                     "agreement. Standard is 80% per settled job \u2014 the platform take is a flat 20% on every "
                     "workload. Grant recipients receive the percentage in their acceptance email, for the duration "
                     "stated at grant time \u2014 grants take precedence over the default rate."),
      TV::Face::text, 12, TV::Weight::regular, TV::text3, host)));
  column->addLayout(header);
  body_ = new QWidget(host);
  body_->setObjectName(QStringLiteral("earningsBody"));
  auto* stack = new QVBoxLayout(body_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(18);
  column->addWidget(body_);
  column->addStretch(1);
  // Fills the page before any snapshot comes. drawn_ stays false here, so the first snapshot with
  // page data still draws. body_ and its layout must exist by now.
  drawReserved();
}

// Qt also sends a show event when a minimized window is restored, so the hook can run many times
// during the page's life.
void EarningsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (hooks_.loadEarnings) hooks_.loadEarnings();
}

void EarningsPage::showSnapshot(const ShellSnapshot& snapshot) {
  // A snapshot without page data leaves the current layout as it is.
  if (!snapshot.pages) return;
  const PageData& data = *snapshot.pages;
  // Skips the rebuild when nothing shown has changed, so frequent snapshots don't recreate the
  // widgets. drawn_ covers the first one: with no summary and default energy it would equal the
  // initial members and be skipped.
  if (drawn_ && data.earnings == summary_ && data.energy == energy_) return;
  drawn_ = true;
  summary_ = data.earnings;
  energy_ = data.energy;
  // Draws from the stored copies, so the references passed on point at members and not into the
  // snapshot. A summary that was there and is now absent brings the reserved layout back.
  if (summary_) {
    drawPopulated(*summary_, energy_);
  } else {
    drawReserved();
  }
}

void EarningsPage::drawReserved() {
  reserved_ = true;
  // Cleared before the rows go, so that afterElectricity() returns null in this layout and not a
  // card that has been removed.
  afterElectricity_ = nullptr;
  clearRows(body_);
  // The cast relies on the constructor having given body_ a QVBoxLayout; drawPopulated() relies on
  // it as well, so a change of layout type must reach both.
  auto* stack = static_cast<QVBoxLayout*>(body_->layout());

  Card* callout = stackCard(body_, 10);
  callout->setObjectName(QStringLiteral("emptyCallout"));
  auto* title = new QHBoxLayout();
  title->setSpacing(10);
  title->addWidget(symbolLabel("dollar", TV::positive, 18, callout));
  title->addWidget(textLabel(QStringLiteral("Steady weekly payouts."), TV::Face::text, 14, TV::Weight::medium, TV::text,
                             callout));
  title->addStretch(1);
  stackOf(callout)->addLayout(title);
  stackOf(callout)->addWidget(wrapping(textLabel(
      QStringLiteral("You'll see your earnings here as jobs land. Earnings accrue per completed paid job and pay out "
                     "once a week via Stripe Connect; Stripe deposits to your bank on its standard schedule (~2 "
                     "business days)."),
      TV::Face::text, 12, TV::Weight::regular, TV::text2, callout)));
  QPushButton* pricing = button(QStringLiteral("See pricing"), ButtonStyle::ghost, callout);
  pricing->setObjectName(QStringLiteral("seePricing"));
  // The address is worked out at the click. Without an address or a hook the click does nothing.
  connect(pricing, &QPushButton::clicked, this, [this] {
    const auto url = helpPageUrl("/pricing");
    if (url && hooks_.openUrl) hooks_.openUrl(*url);
  });
  stackOf(callout)->addWidget(pricing);
  stack->addWidget(callout);

  Card* week = stackCard(body_, 10);
  stackOf(week)->addWidget(eyebrowLabel(QStringLiteral("THIS WEEK"), week));
  auto* tiles = new QHBoxLayout();
  tiles->setSpacing(12);
  // Each pair is a label and its caption. The amount is the same dash for all three tiles, so it
  // is not part of the table.
  const char* reserved[3][2] = {{"TODAY", "Check back after your first job"},
                                {"LAST 7 DAYS", "Rolling summary appears once earning starts"},
                                {"NEXT PAYOUT", "Weekly, every Monday"}};
  for (const auto& tile : reserved) {
    tiles->addWidget(figure(QString::fromLatin1(tile[0]), QStringLiteral("$ \u2014"), 20, TV::text3,
                            QString::fromLatin1(tile[1]), week),
                     1);
  }
  stackOf(week)->addLayout(tiles);
  stack->addWidget(week);

  Card* trend = stackCard(body_, 10);
  stackOf(trend)->addWidget(eyebrowLabel(QStringLiteral("LAST 30 DAYS"), trend));
  stackOf(trend)->addWidget(new TrendPlaceholder(trend));
  stack->addWidget(trend);

  Card* payouts = stackCard(body_, 10);
  stackOf(payouts)->addWidget(eyebrowLabel(QStringLiteral("RECENT PAYOUTS"), payouts));
  auto* none = new QHBoxLayout();
  none->setContentsMargins(0, 10, 0, 10);
  none->addWidget(textLabel(QStringLiteral("No payouts yet"), TV::Face::text, 12, TV::Weight::regular, TV::text3,
                            payouts));
  none->addStretch(1);
  none->addWidget(textLabel(QStringLiteral("$ \u2014"), TV::Face::mono, 12, TV::Weight::regular, TV::text4, payouts));
  stackOf(payouts)->addLayout(none);
  stack->addWidget(payouts);
}

// Lays out the cards from top to bottom: this week, after electricity, lifetime, payouts. The
// cards are added to the stack in that order, so moving a block moves its card.
void EarningsPage::drawPopulated(const EarningsSummary& summary, const EnergyFigures& energy) {
  reserved_ = false;
  clearRows(body_);
  auto* stack = static_cast<QVBoxLayout*>(body_->layout());

  Card* week = stackCard(body_, 10);
  week->setObjectName(QStringLiteral("thisWeekCard"));
  stackOf(week)->addWidget(eyebrowLabel(QStringLiteral("THIS WEEK"), week));
  auto* figures = new QHBoxLayout();
  figures->setSpacing(12);
  // The amounts are references into summary, not copies, which holds because the table is used up
  // within this call.
  const struct {
    const char* label;
    const Decimal& amount;
    const char* caption;
  } metrics[3] = {{"TODAY", summary.todayUSD, "Accrues as jobs complete"},
                  {"LAST 7 DAYS", summary.last7USD, "Rolling 7-day total"},
                  {"NEXT PAYOUT", summary.payableUSD, "Qualified earnings \u2014 pays Monday via Stripe"}};
  for (const auto& m : metrics) {
    const std::string amount = currency(m.amount);
    // The label is plain ASCII, but a caption holds a dash outside Latin-1, hence fromUtf8 for
    // that one.
    QWidget* box = figure(QString::fromLatin1(m.label), qtText(amount), 22, TV::positive, QString::fromUtf8(m.caption), week);
    speakAs(box, qtText(capitalizeWords(m.label) + ": " + amount), QString::fromUtf8(m.caption));
    figures->addWidget(box, 1);
  }
  stackOf(week)->addLayout(figures);
  // The notice needs a held amount strictly above a default Decimal; an equal or lower one adds no
  // row.
  if (Decimal() < summary.heldUSD) {
    auto* hold = new QHBoxLayout();
    hold->setContentsMargins(0, 2, 0, 0);
    hold->setSpacing(8);
    hold->addWidget(symbolLabel("hourglass", TV::silver2, 11, week), 0, Qt::AlignVCenter);
    QLabel* notice = wrapping(textLabel(qtText(holdNotice(summary)), TV::Face::text, 11, TV::Weight::regular, TV::text2, week));
    notice->setObjectName(QStringLiteral("holdNotice"));
    hold->addWidget(notice, 1);
    stackOf(week)->addLayout(hold);
  }
  stack->addWidget(week);

  // Replaces the pointer to the card of the previous draw. The lambda may capture the page because
  // the card sits inside the page's body and is destroyed with it at the latest.
  afterElectricity_ = new AfterElectricityCard(body_, [this] {
    if (hooks_.openSettings) hooks_.openSettings();
  });
  // Takes the same last7USD as the LAST 7 DAYS tile, so both cards start from one gross amount.
  // The constructor has already drawn default content, which this call replaces.
  afterElectricity_->present(energy, summary.last7USD);
  stack->addWidget(afterElectricity_);

  Card* lifetime = stackCard(body_, 10);
  lifetime->setObjectName(QStringLiteral("lifetimeCard"));
  stackOf(lifetime)->addWidget(eyebrowLabel(QStringLiteral("LIFETIME"), lifetime));
  auto* total = new QVBoxLayout();
  total->setSpacing(2);
  total->addWidget(textLabel(QStringLiteral("Total earned"), TV::Face::text, 11, TV::Weight::regular, TV::text3,
                             lifetime));
  total->addWidget(textLabel(qtText(currency(summary.lifetimeUSD)), TV::Face::mono, 16, TV::Weight::medium, TV::text,
                             lifetime));
  stackOf(lifetime)->addLayout(total);
  stack->addWidget(lifetime);

  Card* payouts = stackCard(body_, 10);
  payouts->setObjectName(QStringLiteral("payoutsCard"));
  stackOf(payouts)->addWidget(eyebrowLabel(QStringLiteral("RECENT PAYOUTS"), payouts));
  // With no payouts the card shows this line, and the loop below does not run.
  if (summary.payouts.empty()) {
    QLabel* none = wrapping(textLabel(
        QStringLiteral("No payouts yet \u2014 earnings accrue per completed paid job and pay out weekly via Stripe "
                       "Connect."),
        TV::Face::text, 12, TV::Weight::regular, TV::text3, payouts));
    none->setContentsMargins(0, 6, 0, 6);
    stackOf(payouts)->addWidget(none);
  }
  for (std::size_t i = 0; i < summary.payouts.size(); ++i) {
    const PayoutRow& payout = summary.payouts[i];
    auto* row = new QWidget(payouts);
    row->setObjectName(QStringLiteral("payoutRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    // The date comes as floating-point seconds. Turning those into the clock's own ticks can lose
    // precision, so chrono asks for an explicit duration_cast, which truncates toward zero for
    // whole-number ticks.
    const exec::WallTime week(
        std::chrono::duration_cast<exec::WallTime::duration>(std::chrono::duration<double>(payout.date.unixSeconds())));
    line->addWidget(textLabel(qtText(payoutDate(week)), TV::Face::mono, 11, TV::Weight::regular, TV::text2, row));
    line->addStretch(1);
    line->addWidget(textLabel(qtText(payoutStatus(payout.status)), TV::Face::mono, 9, TV::Weight::medium, TV::text3, row));
    QLabel* amount = textLabel(qtText(currency(payout.amountUSD)), TV::Face::mono, 12, TV::Weight::medium, TV::positive, row);
    // Each row has its own layout, so a fixed width with right alignment is what lines up the
    // amounts, and the statuses beside them, from row to row.
    amount->setFixedWidth(92);
    amount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(amount);
    stackOf(payouts)->addWidget(row);
    // Puts a rule between rows but not after the last: with three payouts, rules follow rows 0 and
    // 1, while for i = 2 the test 3 < 3 fails.
    if (i + 1 < summary.payouts.size()) {
      QWidget* rule = softRule(payouts);
      rule->setObjectName(QStringLiteral("payoutRule"));
      stackOf(payouts)->addWidget(rule);
    }
  }
  stack->addWidget(payouts);
}

}  // namespace tolvane::ui

/*
 * Builds a scrolling page of guide, health check, system info and links, and keeps the parts that
 * depend on the app's state up to date. The constructor fills in missing hooks, then builds the
 * sections from top to bottom into one column. After that, showSnapshot reduces each snapshot to
 * state_, which the info rows, the support text and the health check all read. Web links go
 * through openAddress to the openUrl hook, while feedback and the tour go straight to their own
 * hooks.
 */
#include "app/ui/help_page.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/ui/page_parts.h"
#include "app/ui/theme.h"
#include "app/ui/window_model.h"

namespace tolvane::ui {

namespace {

// The card is already in the column when it is returned, with the caption as its first item, so
// callers only append to contentLayout(). Cards therefore appear in the order of the calls.
Card* helpCard(QVBoxLayout* column, const QString& name, const QString& caption, int spacing, QWidget* parent) {
  auto* card = new Card(parent, 18, TV::panel, 12);
  card->setObjectName(name);
  card->contentLayout()->setSpacing(spacing);
  card->contentLayout()->addWidget(eyebrow(caption, TV::text3, card));
  column->addWidget(card);
  return card;
}

QLabel* wrapped(const QString& text, double size, TV::Weight weight, const TV::Color& tint, QWidget* parent) {
  auto* label = textLabel(text, TV::Face::text, size, weight, tint, parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

std::string HelpPage::systemVersion() {
  return (QSysInfo::prettyProductName() + QStringLiteral(" (kernel ") + QSysInfo::kernelVersion() +
          QStringLiteral(")"))
      .toStdString();
}

// The hooks get their fallbacks before anything is built, because rebuildInfo at the end already
// prints both versions.
HelpPage::HelpPage(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("helpPage"));
  if (hooks_.appVersion.empty()) hooks_.appVersion = "unknown";
  if (!hooks_.openUrl) {
    hooks_.openUrl = [](const std::string& url) { QDesktopServices::openUrl(QUrl(qtText(url))); };
  }
  if (hooks_.osVersion.empty()) hooks_.osVersion = systemVersion();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* content = new QWidget;
  auto* holder = new QHBoxLayout(content);
  holder->setContentsMargins(24, 24, 24, 24);
  auto* columnWidget = new QWidget(content);
  columnWidget->setMaximumWidth(900);
  // The column takes the width first, up to its maximum of 900, and the stretch gets what is left.
  // With 1152 pixels between the margins, 252 stay empty beside the column instead of widening the
  // text.
  holder->addWidget(columnWidget, 1);
  holder->addStretch(0);
  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);

  buildGuide(column, columnWidget);
  buildHealthAndInfo(column, columnWidget);
  buildLinks(column, columnWidget);
  column->addStretch(1);

  outer->addWidget(scrollingPage(content, this));
  // Must follow buildHealthAndInfo, which creates infoRows_. It fills the table from the initial
  // state_, so the rows exist before the first snapshot arrives.
  rebuildInfo();
}

// The header, how it works and the common questions.
void HelpPage::buildGuide(QVBoxLayout* column, QWidget* columnWidget) {
  // Header.
  auto* header = new QVBoxLayout;
  header->setSpacing(6);
  header->addWidget(eyebrow(QStringLiteral("HELP"), TV::text3, columnWidget));
  header->addWidget(textLabel(QStringLiteral("What if something's wrong?"), TV::Face::text, 22, TV::Weight::medium,
                              TV::text, columnWidget));
  column->addLayout(header);

  // How it works.
  auto* steps = helpCard(column, QStringLiteral("howItWorks"), QStringLiteral("HOW IT WORKS"), 10, columnWidget);
  for (const auto& step : JobViews::howItWorks()) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    auto* number = textLabel(qtText(step.number), TV::Face::mono, 13, TV::Weight::medium, TV::blue, steps);
    // A fixed width makes the step texts start at the same x whatever the number's own width.
    number->setFixedWidth(18);
    row->addWidget(number, 0, Qt::AlignTop);
    row->addWidget(wrapped(qtText(step.text), 13, TV::Weight::regular, TV::text, steps), 1);
    // addItem takes the row but does not reparent the widgets in it, as addLayout would; that is
    // why the labels are created with the card as parent.
    steps->contentLayout()->addItem(row);
  }

  // Common questions.
  auto* questions =
      helpCard(column, QStringLiteral("commonQuestions"), QStringLiteral("COMMON QUESTIONS"), 12, columnWidget);
  bool first = true;
  for (const auto& qa : JobViews::commonQuestions()) {
    // Rules go between questions only: three questions would get two.
    if (!first) questions->contentLayout()->addWidget(rule(questions));
    first = false;
    auto* block = new QVBoxLayout;
    block->setContentsMargins(0, 6, 0, 6);
    block->setSpacing(4);
    block->addWidget(wrapped(qtText(qa.question), 13, TV::Weight::medium, TV::text, questions));
    block->addWidget(wrapped(qtText(qa.answer), 12, TV::Weight::regular, TV::text2, questions));
    questions->contentLayout()->addItem(block);
  }
}

void HelpPage::buildHealthAndInfo(QVBoxLayout* column, QWidget* columnWidget) {
  // Health check.
  auto* health = helpCard(column, QStringLiteral("healthCheck"), QStringLiteral("HEALTH CHECK"), 12, columnWidget);
  auto* checkRow = new QHBoxLayout;
  check_ = button(QStringLiteral("Check everything"), ButtonStyle::ghost, health);
  check_->setObjectName(QStringLiteral("checkEverything"));
  check_->setMaximumWidth(200);
  // Minimum and maximum together pin the width, so the button does not shrink when runHealthCheck
  // clears its text.
  check_->setMinimumWidth(200);
  check_->setAccessibleName(QStringLiteral("Check everything"));
  // A child of the button but in no layout, so runHealthCheck has to place it by hand. The 0 to 0
  // range makes it a busy bar without a percentage.
  spinner_ = new QProgressBar(check_);
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(60, 4);
  spinner_->hide();
  connect(check_, &QPushButton::clicked, this, [this] { runHealthCheck(); });
  checkRow->addWidget(check_);
  checkRow->addStretch(1);
  health->contentLayout()->addItem(checkRow);
  resultBox_ = new QWidget(health);
  resultBox_->setObjectName(QStringLiteral("healthResult"));
  resultBox_->setAttribute(Qt::WA_StyledBackground, true);
  // The id selector keeps the background off the label inside the box.
  resultBox_->setStyleSheet(QStringLiteral("#healthResult { background: %1; border-radius: 8px; }").arg(css(TV::panel2)));
  auto* resultLayout = new QVBoxLayout(resultBox_);
  resultLayout->setContentsMargins(12, 12, 12, 12);
  result_ = textLabel(QString(), TV::Face::text, 12, TV::Weight::regular, TV::text, resultBox_);
  result_->setWordWrap(true);
  resultLayout->addWidget(result_);
  resultBox_->hide();
  health->contentLayout()->addWidget(resultBox_);

  // System info.
  auto* info = helpCard(column, QStringLiteral("systemInfo"), QStringLiteral("SYSTEM INFO"), 12, columnWidget);
  infoRows_ = new QWidget(info);
  auto* infoLayout = new QVBoxLayout(infoRows_);
  infoLayout->setContentsMargins(0, 0, 0, 0);
  infoLayout->setSpacing(0);
  info->contentLayout()->addWidget(infoRows_);
  copyInfo_ = button(QStringLiteral("Copy for support"), ButtonStyle::ghost, info);
  copyInfo_->setObjectName(QStringLiteral("copyForSupport"));
  connect(copyInfo_, &QPushButton::clicked, this, [this] {
    // Built at click time, so the copied text follows the latest snapshot.
    copyPlainText(qtText(JobViews::supportInfo(state_, hooks_.appVersion, hooks_.osVersion)));
  });
  // The cast gives access to the addWidget overload with an alignment, which keeps the button from
  // stretching across the card. It is unchecked, so Card's content layout has to be a QVBoxLayout.
  static_cast<QVBoxLayout*>(info->contentLayout())->addWidget(copyInfo_, 0, Qt::AlignLeft);
}

void HelpPage::buildLinks(QVBoxLayout* column, QWidget* columnWidget) {
  // Links.
  auto* links = new QHBoxLayout;
  links->setSpacing(10);
  const auto link = [&](const QString& title, std::function<void()> action) {
    auto* made = button(title, ButtonStyle::ghost, columnWidget);
    // "Provider guide" becomes "link-provider-guide". linkButton derives the same name from the
    // title, so the two expressions must change together.
    made->setObjectName(QStringLiteral("link-") + title.toLower().replace(QLatin1Char(' '), QLatin1Char('-')));
    connect(made, &QPushButton::clicked, this, std::move(action));
    links->addWidget(made);
  };
  link(QStringLiteral("Provider guide"),
       [this] { openAddress(WindowModel::websiteUrl(JobViews::kProviderGuidePath)); });
  link(QStringLiteral("Send feedback"), [this] {
    if (hooks_.openFeedback) hooks_.openFeedback();
  });
  link(QStringLiteral("Privacy"), [this] { openAddress(WindowModel::websiteUrl(JobViews::kPrivacyPath)); });
  links->addStretch(1);
  column->addLayout(links);

  tour_ = button(QStringLiteral("See the quick tour again"), ButtonStyle::ghost, columnWidget);
  tour_->setObjectName(QStringLiteral("replayTour"));
  connect(tour_, &QPushButton::clicked, this, [this] {
    if (hooks_.replayTour) hooks_.replayTour();
  });
  column->addWidget(tour_, 0, Qt::AlignLeft);
}

// Refreshes the info rows only; a health result already on display keeps its text until the next
// check.
void HelpPage::showSnapshot(const ShellSnapshot& snapshot) {
  state_ = JobViews::helpState(snapshot);
  rebuildInfo();
}

void HelpPage::rebuildInfo() {
  auto* layout = static_cast<QVBoxLayout*>(infoRows_->layout());
  // takeAt only detaches the item, so the row or rule widget and its layout item are both deleted
  // here. Otherwise old rows would stay as children of infoRows_.
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto rows = JobViews::systemInfo(state_, hooks_.appVersion, hooks_.osVersion);
  const RowLook look{12, TV::text3, 11, TV::text, 8};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) layout->addWidget(rule(infoRows_));
    auto* row = labelValueRow(qtText(rows[i].label), qtText(rows[i].value), look, infoRows_);
    // The index counts rows and not layout items, since the rules between them take places too.
    row->setObjectName(QStringLiteral("info-%1").arg(i));
    layout->addWidget(row);
  }
}

void HelpPage::runHealthCheck() {
  // One check at a time: a call made before the queued step has run is dropped.
  if (checking_) return;
  checking_ = true;
  resultBox_->hide();
  check_->setText(QString());
  check_->setEnabled(false);
  check_->setAccessibleDescription(QStringLiteral("Running"));
  // Centred at each run from the button's current size: at 200 wide, the 60 wide bar starts at x =
  // 70.
  spinner_->move((check_->width() - spinner_->width()) / 2, (check_->height() - spinner_->height()) / 2);
  spinner_->show();
  // On the next turn, from one snapshot of the published state; nothing is awaited.
  QTimer::singleShot(0, this, [this] {
    result_->setText(qtText(JobViews::healthCheck(state_)));
    resultBox_->show();
    checking_ = false;
    spinner_->hide();
    check_->setText(QStringLiteral("Check everything"));
    check_->setEnabled(true);
    check_->setAccessibleDescription(QString());
  });
}

std::optional<QString> HelpPage::healthResult() const {
  // isHidden tests the box's own flag, so a result is still reported while the page itself is not
  // on screen. During a check there is none, because the old one is hidden first.
  if (resultBox_->isHidden()) return std::nullopt;
  return result_->text();
}

QPushButton* HelpPage::linkButton(const QString& title) const {
  return findChild<QPushButton*>(QStringLiteral("link-") + title.toLower().replace(QLatin1Char(' '), QLatin1Char('-')));
}

void HelpPage::openAddress(const std::string& text) {
  const QUrl url(qtText(text), QUrl::StrictMode);
  // Only absolute addresses with a host pass: "/guide" lacks a scheme and a mailto address lacks a
  // host, so both are ignored without a message.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return;
  if (hooks_.openUrl) hooks_.openUrl(url.toString(QUrl::FullyEncoded).toStdString());
}

}  // namespace tolvane::ui

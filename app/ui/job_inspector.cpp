/*
 * Builds the detail view of one job record and the sheet that holds it. The constructor stacks a
 * fixed header over a scrolling body of summary, facts and technical details, with the wording
 * taken from JobViews and WorkloadLabels. The view keeps its own copy of the record, which the
 * copy buttons read when clicked. After construction only the technical section changes, through
 * setTechnical(). Closing starts from the view's dismiss callback, which makeJobInspectorSheet()
 * ties to the sheet's finish().
 */
#include "app/ui/job_inspector.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "app/ui/job_views.h"
#include "app/ui/page_parts.h"
#include "app/ui/sheets.h"
#include "app/ui/theme.h"
#include "app/workload_labels.h"

namespace tolvane::ui {

namespace {

// Turns a dotted symbol name into the dashed form that symbol() is given here: "chevron.down"
// becomes "chevron-down".
QString symbolName(std::string_view name) { return qtText(name).replace(QLatin1Char('.'), QLatin1Char('-')); }

// The failure card: the theme card with a soft red border stroked inside it.
class FailureCard : public Card {
 public:
  explicit FailureCard(QWidget* parent) : Card(parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The card paints first, so the border lies on top of its background.
    Card::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(TV::withAlpha(TV::negative, 0.3)), 1));
    painter.setBrush(Qt::NoBrush);
    // A 1-wide pen is centred on its path, so the half-unit inset keeps the whole stroke inside.
    // On a card 100 wide the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

// The status capsule: upper-case mono text on its own colour at 0.12.
QLabel* statusBadge(const JobRecord& job, QWidget* parent) {
  const TV::Color tint = JobViews::statusTint(job);
  auto* badge = textLabel(qtText(JobViews::statusBadge(job)), TV::Face::mono, 10, TV::Weight::medium, tint, parent);
  badge->setObjectName(QStringLiteral("statusBadge"));
  badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 9px; padding: 4px 8px; }")
                           .arg(css(TV::withAlpha(tint, 0.12))));
  return badge;
}

// The icon is rendered at the parent's pixel ratio, so the parent must not be null.
QPushButton* iconButton(std::string_view symbolFile, const TV::Color& tint, int size, QWidget* parent) {
  auto* made = new QPushButton(parent);
  made->setIcon(QIcon(symbol(symbolFile, color(tint), size, parent->devicePixelRatioF())));
  made->setIconSize(QSize(size, size));
  made->setCursor(Qt::PointingHandCursor);
  made->setFlat(true);
  made->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; padding: 2px; }"));
  return made;
}

}  // namespace

// The record is moved into job_ before the body runs, so everything below reads the member and not
// the parameter.
JobInspectorView::JobInspectorView(JobRecord job, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), job_(std::move(job)), onDismiss_(std::move(onDismiss)) {
  setObjectName(QStringLiteral("jobInspector"));
  setFixedSize(kWidth, kHeight);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, color(TV::bg));
  setPalette(palette);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  buildHeader(column);

  // The scrolling body.
  auto* content = new QWidget;
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(24, 24, 24, 24);
  body->setSpacing(18);

  auto* summary = textLabel(qtText(JobViews::summaryText(job_)), TV::Face::text, 13, TV::Weight::regular, TV::text2,
                            content);
  summary->setObjectName(QStringLiteral("summary"));
  summary->setWordWrap(true);
  body->addWidget(summary);

  buildFacts(body, content);
  buildTechnicalDetails(body, content);
  // Takes up the spare height, so that a short record keeps its cards at the top instead of
  // spreading them out.
  body->addStretch(1);

  // The stretch of 1 gives the scrolling part all the height the header leaves, so Done stays in
  // view while the body scrolls.
  column->addWidget(scrollingPage(content, this), 1);
  // Must come after buildTechnicalDetails(), which creates the toggle and the rows this call uses.
  // It also gives the toggle its first text and icon.
  setTechnical(false);
}

void JobInspectorView::buildHeader(QVBoxLayout* column) {
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 20, 20, 20);
  header->setSpacing(12);
  header->addWidget(statusBadge(job_, this), 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title = textLabel(qtText(JobViews::workloadTitle(job_.type)), TV::Face::text, 16, TV::Weight::medium, TV::text,
                          this);
  title->setObjectName(QStringLiteral("title"));
  titles->addWidget(title);
  auto* description = textLabel(qtText(WorkloadLabels::description(job_.type)), TV::Face::text, 11,
                                TV::Weight::regular, TV::text3, this);
  description->setObjectName(QStringLiteral("description"));
  titles->addWidget(description);
  header->addLayout(titles, 1);
  done_ = button(QStringLiteral("Done"), ButtonStyle::ghost, this);
  done_->setObjectName(QStringLiteral("done"));
  connect(done_, &QPushButton::clicked, this, [this] {
    // An empty callback is allowed; Done then does nothing.
    if (onDismiss_) onDismiss_();
  });
  header->addWidget(done_, 0, Qt::AlignVCenter);
  column->addLayout(header);
  auto* divider = new QWidget(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(css(TV::line)));
  column->addWidget(divider);
}

// The details card and, for a failed job, what happened.
void JobInspectorView::buildFacts(QVBoxLayout* body, QWidget* content) {
  auto* facts = new Card(content);
  facts->setObjectName(QStringLiteral("facts"));
  facts->contentLayout()->setSpacing(10);
  facts->contentLayout()->addWidget(eyebrow(QStringLiteral("DETAILS"), TV::text3, facts));
  auto* factRows = new QVBoxLayout;
  factRows->setSpacing(0);
  const auto factList = JobViews::facts(job_, JobViews::mediumDateShortTime);
  for (std::size_t i = 0; i < factList.size(); ++i) {
    // Separators go between rows only, so three facts get two rules and a single fact gets none.
    if (i > 0) factRows->addWidget(rule(facts));
    auto* row = labelValueRow(qtText(factList[i].label), qtText(factList[i].value), RowLook{}, facts);
    // The object name follows the label, so rewording a label renames the row: "Started" gives
    // "fact-started". Code that finds rows by name depends on this.
    row->setObjectName(QStringLiteral("fact-") + qtText(factList[i].label).toLower());
    factRows->addWidget(row);
  }
  facts->contentLayout()->addItem(factRows);
  body->addWidget(facts);

  // Without a failure reason the card is not built and copySupport_ stays null, so callers of
  // copySupportButton() must check for that.
  if (job_.failureReason) {
    auto* failure = new FailureCard(content);
    failure->setObjectName(QStringLiteral("failureBlock"));
    failure->contentLayout()->setSpacing(10);
    failure->contentLayout()->addWidget(eyebrow(QStringLiteral("WHAT HAPPENED"), TV::negative, failure));
    auto* reason = textLabel(qtText(*job_.failureReason), TV::Face::text, 13, TV::Weight::regular, TV::text, failure);
    reason->setObjectName(QStringLiteral("reason"));
    reason->setWordWrap(true);
    reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failure->contentLayout()->addWidget(reason);
    copySupport_ = button(QStringLiteral("Copy support summary"), ButtonStyle::ghost, failure);
    copySupport_->setObjectName(QStringLiteral("copySupport"));
    // The summary is put together at the click, from the view's own record, so it does not depend
    // on the caller's copy still existing.
    connect(copySupport_, &QPushButton::clicked, this, [this] { copyPlainText(qtText(JobViews::supportSummary(job_))); });
    // The cast holds only while the card's content layout is a QVBoxLayout. The left alignment
    // keeps the button at its natural width instead of stretching it across the card.
    static_cast<QVBoxLayout*>(failure->contentLayout())->addWidget(copySupport_, 0, Qt::AlignLeft);
    body->addWidget(failure);
  }
}

// The technical details, folded until asked for; the record id can be copied.
void JobInspectorView::buildTechnicalDetails(QVBoxLayout* body, QWidget* content) {
  auto* details = new Card(content);
  details->setObjectName(QStringLiteral("technicalDetails"));
  details->contentLayout()->setSpacing(10);
  toggle_ = new QPushButton(details);
  toggle_->setObjectName(QStringLiteral("technicalToggle"));
  toggle_->setFlat(true);
  toggle_->setCursor(Qt::PointingHandCursor);
  toggle_->setFont(ui::font(TV::Face::text, 12, TV::Weight::medium));
  toggle_->setIconSize(QSize(10, 10));
  toggle_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 0; "
                                        "text-align: left; } QPushButton:focus { text-decoration: underline; }")
                             .arg(css(TV::text3)));
  connect(toggle_, &QPushButton::clicked, this, [this] { setTechnical(!showTechnical_); });
  static_cast<QVBoxLayout*>(details->contentLayout())->addWidget(toggle_, 0, Qt::AlignLeft);

  technical_ = new QWidget(details);
  technical_->setObjectName(QStringLiteral("technicalRows"));
  auto* techRows = new QVBoxLayout(technical_);
  techRows->setContentsMargins(0, 0, 0, 0);
  techRows->setSpacing(0);
  const auto techList = JobViews::technicalRows(job_);
  const RowLook techLook{11, TV::text3, 11, TV::text2, 8};
  for (std::size_t i = 0; i < techList.size(); ++i) {
    if (i > 0) techRows->addWidget(rule(technical_));
    auto* row = labelValueRow(qtText(techList[i].label), qtText(techList[i].value), techLook, technical_);
    row->setObjectName(QStringLiteral("tech-%1").arg(i));
    // The id is picked by position: the button copies job_.id but takes its label from the first
    // row. JobViews::technicalRows() must therefore keep the id first, or the label and the copied
    // value would disagree.
    if (i == 0) {
      // The record id is the one value worth copying.
      copyId_ = iconButton("doc-on-doc", TV::text3, 10, row);
      copyId_->setObjectName(QStringLiteral("copyId"));
      copyId_->setAccessibleName(qtText(JobViews::copyLabel(techList[i].label)));
      copyId_->setToolTip(copyId_->accessibleName());
      connect(copyId_, &QPushButton::clicked, this, [this] { copyPlainText(qtText(job_.id)); });
      // Adding to the row's own layout puts the button after the value. This relies on
      // labelValueRow() using a QHBoxLayout.
      static_cast<QHBoxLayout*>(row->layout())->addWidget(copyId_);
    }
    techRows->addWidget(row);
  }
  details->contentLayout()->addWidget(technical_);
  body->addWidget(details);
}

// Changes the flag, the toggle's text and chevron, and the visibility of the rows together, so
// they cannot drift apart. Opening is animated, while folding hides the rows at once.
void JobInspectorView::setTechnical(bool shown) {
  showTechnical_ = shown;
  toggle_->setText(qtText(JobViews::technicalToggle(shown)));
  toggle_->setIcon(QIcon(symbol(symbolName(JobViews::technicalChevron(shown)).toStdString(), color(TV::text3), 10,
                                devicePixelRatioF())));
  // Keeps the chevron's name readable on the button, since a name cannot be read back from the
  // rendered icon.
  toggle_->setProperty("chevron", qtText(JobViews::technicalChevron(shown)));
  technical_->setVisible(shown);
  if (shown) {
    // Eases open over 0.15 s.
    auto* grow = new QPropertyAnimation(technical_, "maximumHeight", technical_);
    grow->setDuration(150);
    grow->setEasingCurve(QEasingCurve::OutQuad);
    // Animating the maximum height lets the layout reveal the rows gradually, from nothing up to
    // the height they ask for.
    grow->setStartValue(0);
    grow->setEndValue(technical_->sizeHint().height());
    // Lifts the limit once the rows are open. Otherwise they would stay capped at the height
    // measured when opening began, even if they later needed more.
    connect(grow, &QPropertyAnimation::finished, technical_, [this] { technical_->setMaximumHeight(QWIDGETSIZE_MAX); });
    // Each opening creates a new animation, which deletes itself when it stops, so repeated
    // toggling does not pile them up.
    grow->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

Sheet* makeJobInspectorSheet(QWidget* parent, const JobRecord& job, std::function<void()> onClose) {
  auto* sheet = new Sheet(parent, JobInspectorView::kWidth, QStringLiteral("jobInspectorSheet"));
  // The view brings its own margins and background, so the sheet's are removed to let it fill the
  // whole area.
  sheet->body()->setContentsMargins(0, 0, 0, 0);
  sheet->body()->setSpacing(0);
  // Done only asks the sheet to finish; `onClose` is given to the sheet and not to the view, so
  // ways of closing that bypass the button reach it too. The raw pointer in the callback holds
  // because the view is a child of the sheet and does not outlive it.
  auto* view = new JobInspectorView(job, [sheet] { sheet->finish(); }, sheet);
  sheet->body()->addWidget(view);
  sheet->setFixedSize(JobInspectorView::kWidth, JobInspectorView::kHeight);
  sheet->onClose = std::move(onClose);
  return sheet;
}

}  // namespace tolvane::ui

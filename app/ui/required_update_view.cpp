/*
 * Builds a full-window overlay once in the constructor and refills its labels on each show() call
 * from the policy, the count of running tasks and an optional check error. The labels start empty,
 * so show() has to run before the view says anything useful. The static text functions make the
 * sentences and need no widget. The two buttons only forward to the hooks given at construction.
 */
#include "app/ui/required_update_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/theme.h"

namespace tolvane::ui {

RequiredUpdateView::RequiredUpdateView(QWidget* parent, Hooks hooks) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("requiredUpdate"));
  // Covers the window: nothing below takes a click while it shows.
  setAttribute(Qt::WA_NoMousePropagation);
  auto* centre = new QVBoxLayout(this);
  centre->setContentsMargins(24, 24, 24, 24);
  // This stretch and the one added last hold the card in the vertical middle; the row's two
  // stretches do the same from side to side.
  centre->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* card = new Card(this, 32, TV::panel, 12);
  card->setObjectName(QStringLiteral("requiredUpdateCard"));
  card->setMaximumWidth(560);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  // The cast is unchecked, so it holds only while Card builds its content layout as a QVBoxLayout.
  auto* column = static_cast<QVBoxLayout*>(card->contentLayout());
  column->setSpacing(16);
  column->setAlignment(Qt::AlignLeft);
  column->addWidget(symbolLabel("arrow-down-circle", TV::blue, 34, card));
  column->addWidget(textLabel(QStringLiteral("Update required"), TV::Face::text, 26, TV::Weight::medium, TV::text, card));
  const auto wrapped = [card](double size, const TV::Color& tint, const char* name) {
    QLabel* label = textLabel(QString(), TV::Face::text, size, TV::Weight::regular, tint, card);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
  };
  message_ = wrapped(14, TV::text2, "requiredUpdateMessage");
  jobs_ = wrapped(13, TV::text2, "requiredUpdateJobs");
  column->addWidget(message_);
  column->addWidget(jobs_);
  column->addWidget(textLabel(QStringLiteral("We'll remind you once each day until this update is installed."),
                              TV::Face::text, 12, TV::Weight::regular, TV::text3, card));
  checkError_ = wrapped(12, TV::negative, "requiredUpdateCheckError");
  column->addWidget(checkError_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  retry_ = button(QStringLiteral("Retry update"), ButtonStyle::primary, card);
  download_ = button(QStringLiteral("Open download page"), ButtonStyle::ghost, card);
  // Calling an empty std::function throws, so a hook the owner left unset makes the click do
  // nothing.
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (hooks_.retry) hooks_.retry();
  });
  connect(download_, &QPushButton::clicked, this, [this] {
    if (hooks_.openDownloadPage) hooks_.openDownloadPage();
  });
  buttons->addWidget(retry_, 0, Qt::AlignVCenter);
  buttons->addWidget(download_, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  column->addItem(buttons);
  versions_ = textLabel(QString(), TV::Face::mono, 10, TV::Weight::regular, TV::text4, card);
  versions_->setObjectName(QStringLiteral("requiredUpdateVersions"));
  column->addWidget(versions_);
  row->addWidget(card, 1);
  row->addStretch(1);
  centre->addLayout(row);
  centre->addStretch(1);
}

// Hides QWidget::show() by name, so callers holding this type must pass the state along; the base
// version is called last, once texts and geometry are set.
void RequiredUpdateView::show(const ProviderUpdatePolicy& policy, std::size_t activeTasks,
                              const std::optional<std::string>& checkError) {
  message_->setText(qtText(policy.message));
  jobs_->setText(qtText(jobsLine(activeTasks)));
  checkError_->setText(checkError ? qtText("The update check is currently unavailable: " + *checkError) : QString());
  // Hidden as well as emptied: a visible empty label would still take up spacing in the column.
  checkError_->setVisible(checkError.has_value());
  versions_->setText(qtText(versionsLine(policy)));
  // The overlay takes the parent's size at this moment, so a later resize needs another call or a
  // new geometry from the owner. Without a parent it keeps its own size.
  setGeometry(parentWidget() ? parentWidget()->rect() : rect());
  raise();
  QWidget::show();
}

std::string RequiredUpdateView::jobsLine(std::size_t activeTasks) {
  if (activeTasks == 0) {
    return "No new jobs will be accepted. The update will install and Tolvane will relaunch automatically as soon as "
           "it is ready.";
  }
  return "No new jobs will be accepted. " + std::to_string(activeTasks) +
         " active job(s) will finish before the update installs and the app relaunches.";
}

// The two escaped bytes are a middle dot in UTF-8; the space after them ends the hex escape.
std::string RequiredUpdateView::versionsLine(const ProviderUpdatePolicy& policy) {
  return "Required version: " + policy.minimumVersion + " \xC2\xB7 Latest: " + policy.latestVersion;
}

// At 0.98 opacity a faint trace of the window beneath stays visible.
void RequiredUpdateView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), color(TV::withAlpha(TV::bg, 0.98)));
}

}  // namespace tolvane::ui

#include "app/ui/page_column.h"

#include <QHBoxLayout>
#include <QLayoutItem>
#include <QScrollArea>

#include "app/ui/theme.h"

namespace tolvane::ui {

QVBoxLayout* pageColumn(QWidget* page, int maxWidth) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(page);
  scroll->setObjectName(QStringLiteral("pageScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; border: none; }").arg(css(TV::bg)));
  auto* canvas = new QWidget(scroll);
  canvas->setObjectName(QStringLiteral("pageCanvas"));
  canvas->setStyleSheet(QStringLiteral("#pageCanvas { background: %1; }").arg(css(TV::bg)));
  auto* row = new QHBoxLayout(canvas);
  row->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget(canvas);
  column->setObjectName(QStringLiteral("pageColumn"));
  column->setMaximumWidth(maxWidth);
  row->addWidget(column, 1);
  // Wider windows leave their extra room on the trailing side.
  row->addStretch(0);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(18);
  scroll->setWidget(canvas);
  outer->addWidget(scroll);
  return stack;
}

Card* stackCard(QWidget* parent, int spacing) {
  auto* card = new Card(parent);
  card->contentLayout()->setSpacing(spacing);
  return card;
}

QVBoxLayout* stackOf(Card* card) { return static_cast<QVBoxLayout*>(card->contentLayout()); }

QWidget* softRule(QWidget* parent) {
  auto* rule = new QWidget(parent);
  rule->setFixedHeight(1);
  rule->setAttribute(Qt::WA_StyledBackground);
  rule->setStyleSheet(QStringLiteral("background: %1;").arg(css(TV::lineSoft)));
  return rule;
}

QLabel* wrapping(QLabel* label) {
  label->setWordWrap(true);
  // A new policy drops the height-for-width flag the wrap set: without it the
  // layouts size the label by a guessed width and leave blank lines around it.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  return label;
}

void clearRows(QWidget* container) {
  QLayout* layout = container->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Out of the tree at once, deleted once control is back in the loop
      // (a row's own signal may be what asked for the redraw).
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

void speakAs(QWidget* widget, const QString& name, const QString& description) {
  widget->setAccessibleName(name);
  widget->setAccessibleDescription(description);
}

}  // namespace tolvane::ui

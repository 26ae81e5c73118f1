/*
 * Builds parts from plain Qt widgets and returns them as raw pointers. A part belongs to the
 * parent it is given, and its labels and layout belong to the part, so deleting the page's widget
 * frees the whole piece. Nothing is kept between calls.
 */
#include "app/ui/page_parts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>

#include "app/ui/theme.h"

namespace tolvane::ui {

QWidget* rule(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  // Auto fill paints the palette's Window colour, which is why the tint goes into that role.
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, color(TV::lineSoft));
  line->setPalette(palette);
  return line;
}

QWidget* labelValueRow(const QString& label, const QString& value, const RowLook& look, QWidget* parent,
                       QLabel** valueLabel) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, look.padding, 0, look.padding);
  layout->setSpacing(8);
  layout->addWidget(textLabel(label, TV::Face::text, look.labelSize, TV::Weight::regular, look.labelTint, row));
  layout->addStretch(1);
  auto* shown = textLabel(value, TV::Face::mono, look.valueSize, TV::Weight::regular, look.valueTint, row);
  shown->setObjectName(QStringLiteral("value"));
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(shown);
  // The spoken name is put together once, from the first value. Code that later changes the text
  // through `valueLabel` has to set this name again, or assistive tools go on reading the old
  // value.
  row->setAccessibleName(label + QStringLiteral(": ") + value);
  if (valueLabel) *valueLabel = shown;
  return row;
}

QScrollArea* scrollingPage(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
  area->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  // From here the scroll area owns `content`.
  area->setWidget(content);
  return area;
}

void copyPlainText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

}  // namespace tolvane::ui

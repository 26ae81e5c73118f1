// Small pieces the jobs page, the job inspector and the help page share: the
// one-pixel rule between rows, a label / value row, a page that scrolls as a
// whole, and the clipboard's plain-text copy.
#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QWidget>

#include "app/Theme/theme_tokens.h"

namespace tolvane::ui {

// A rule 1 pixel high in `TV::lineSoft`.
QWidget* rule(QWidget* parent);

struct RowLook {
  double labelSize = 12;
  TV::Color labelTint = TV::text2;
  double valueSize = 12;
  TV::Color valueTint = TV::text;
  int padding = 8;  // top and bottom
};
// Label, a flexible space, the value in the mono face on one line; read by
// assistive tools as one element "label: value".
QWidget* labelValueRow(const QString& label, const QString& value, const RowLook& look, QWidget* parent,
                       QLabel** valueLabel = nullptr);

// A vertical scroll area over `content` on the theme background, scroll bar shown as needed.
QScrollArea* scrollingPage(QWidget* content, QWidget* parent);

// Clears the clipboard, then puts the plain text on it; nothing is shown.
void copyPlainText(const QString& text);

}  // namespace tolvane::ui

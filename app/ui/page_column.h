// The frame the dashboard and earnings pages share: a vertical scroll view on
// the theme background holding one column, padded 24 and at most 900 wide,
// at the leading edge; plus the small pieces their cards repeat.
#pragma once

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "app/Theme/theme_tokens.h"

namespace tolvane::ui {

class Card;

// Fills `page` with the scroll view; answers the column's layout (spacing 18).
QVBoxLayout* pageColumn(QWidget* page, int maxWidth = 900);
// A card whose stack has the given spacing, and that stack.
Card* stackCard(QWidget* parent, int spacing);
QVBoxLayout* stackOf(Card* card);
// A rule 1 pixel high across the width, in `TV::lineSoft`.
QWidget* softRule(QWidget* parent);
// A label that wraps to as many lines as it needs.
QLabel* wrapping(QLabel* label);
// Removes and deletes every child widget of `container`'s layout.
void clearRows(QWidget* container);
// Child widgets are read as one element with this name by assistive tools.
void speakAs(QWidget* widget, const QString& name, const QString& description = QString());

}  // namespace tolvane::ui

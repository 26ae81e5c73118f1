// A small filled line chart of one load series (fractions of full load,
// oldest first) on a rounded panel: the line in the chart's colour, 1.5 px
// wide with round ends, over a fill fading from 35 % of that colour at the
// top to nothing at the bottom. Drawn with Qt Charts, which stays inside
// this unit. Points are spaced evenly by count, not by time.
#pragma once

#include <QWidget>

#include <vector>

#include "app/Theme/theme_tokens.h"

namespace tolvane::ui {

class UtilizationSparkline : public QWidget {
 public:
  static constexpr int kHeight = 56;

  UtilizationSparkline(TV::Color tint, QWidget* parent);
  ~UtilizationSparkline() override;
  void setValues(const std::vector<double>& values);
  // The points drawn, in the chart's own coordinates (0..1 both ways, full
  // load at the top).
  std::size_t pointCount() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Chart;
  Chart* chart_;
};

}  // namespace tolvane::ui

/*
 * Sets up the chart once in the constructor and afterwards swaps nothing but its points.
 * setValues() turns the load values into an upper edge and a flat lower edge, and the area series
 * fills the space between them. The Qt Charts pointers sit in a private struct, which keeps those
 * types out of the header. resizeEvent() stretches the plot to the widget.
 */
#include "app/ui/utilization_sparkline.h"

#include <QtCharts/QAreaSeries>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <QGraphicsLayout>
#include <QLinearGradient>
#include <QVBoxLayout>

#include "app/ui/dashboard_model.h"
#include "app/ui/theme.h"

namespace tolvane::ui {

// The pointers are for access, not ownership: the view belongs to the widget, the chart to the
// view, and the area series to the chart once added. points is the count from the last setValues()
// and starts at 0.
struct UtilizationSparkline::Chart {
  QChartView* view = nullptr;
  QChart* chart = nullptr;
  QLineSeries* upper = nullptr;
  QLineSeries* lower = nullptr;
  QAreaSeries* area = nullptr;
  std::size_t points = 0;
};

UtilizationSparkline::UtilizationSparkline(TV::Color tint, QWidget* parent) : QWidget(parent), chart_(new Chart) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  chart_->chart = new QChart();
  QChart& chart = *chart_->chart;
  chart.legend()->hide();
  chart.setMargins(QMargins(0, 0, 0, 0));
  chart.layout()->setContentsMargins(0, 0, 0, 0);
  chart.setBackgroundRoundness(8);
  chart.setBackgroundBrush(color(TV::panel2));
  chart.setBackgroundPen(Qt::NoPen);
  chart.setAnimationOptions(QChart::NoAnimation);

  // An area series does not own its edges: they are its children, so they go
  // with it (and with the chart that owns it).
  chart_->area = new QAreaSeries();
  chart_->upper = new QLineSeries(chart_->area);
  chart_->lower = new QLineSeries(chart_->area);
  chart_->area->setUpperSeries(chart_->upper);
  chart_->area->setLowerSeries(chart_->lower);
  QPen line(color(tint));
  line.setWidthF(1.5);
  line.setCapStyle(Qt::RoundCap);
  line.setJoinStyle(Qt::RoundJoin);
  line.setMiterLimit(10);
  chart_->area->setPen(line);
  // Fades from the top edge of the chart to its bottom edge.
  QLinearGradient fill(QPointF(0, 0), QPointF(0, 1));
  fill.setCoordinateMode(QGradient::ObjectBoundingMode);
  QColor top = color(tint);
  top.setAlphaF(0.35);
  QColor bottom = color(tint);
  bottom.setAlphaF(0);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  chart_->area->setBrush(fill);
  chart.addSeries(chart_->area);

  auto* x = new QValueAxis();
  auto* y = new QValueAxis();
  // Both ranges are fixed, so the chart does not rescale to its data: a steady load of 0.2 stays a
  // low line instead of filling the panel.
  x->setRange(0, 1);
  y->setRange(0, 1);
  for (QValueAxis* axis : {x, y}) {
    axis->setVisible(false);
    axis->setGridLineVisible(false);
    axis->setLabelsVisible(false);
  }
  chart.addAxis(x, Qt::AlignBottom);
  chart.addAxis(y, Qt::AlignLeft);
  // An axis can be attached only after both it and the series are in the chart, so this follows
  // addSeries() and addAxis(). Attaching ties the points to the fixed ranges above.
  chart_->area->attachAxis(x);
  chart_->area->attachAxis(y);

  chart_->view = new QChartView(&chart, this);
  chart_->view->setRenderHint(QPainter::Antialiasing);
  chart_->view->setFrameShape(QFrame::NoFrame);
  chart_->view->setStyleSheet(QStringLiteral("background: transparent"));
  // The view covers the whole widget; with this set, mouse events pass through it to the widget
  // beneath.
  chart_->view->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(chart_->view);
}

// Frees just the struct; the Qt objects it points to go with their owners.
UtilizationSparkline::~UtilizationSparkline() { delete chart_; }

void UtilizationSparkline::setValues(const std::vector<double>& values) {
  // Normalised on a unit square (y down), then turned up for the chart.
  const auto points = DashboardModel::normalizedPoints(values, 1, 1);
  QList<QPointF> upper, lower;
  upper.reserve(static_cast<qsizetype>(points.size()));
  lower.reserve(static_cast<qsizetype>(points.size()));
  // A point 0.75 down from the top is plotted at 0.25. The lower edge repeats each x at height 0,
  // so both edges have the same number of points and the fill reaches the bottom.
  for (const auto& p : points) {
    upper.append(QPointF(p.x, 1 - p.y));
    lower.append(QPointF(p.x, 0));
  }
  // replace() swaps the whole list in one step instead of signalling a change for each point. If
  // no points come back, both edges become empty and the count 0.
  chart_->upper->replace(upper);
  chart_->lower->replace(lower);
  chart_->points = points.size();
}

std::size_t UtilizationSparkline::pointCount() const { return chart_->points; }

// A plot area set by hand no longer follows the chart's own layout, so it has to be set again at
// each new size.
void UtilizationSparkline::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The plot fills the whole panel: no axes, no margins.
  chart_->chart->setPlotArea(QRectF(QPointF(0, 0), QSizeF(size())));
}

}  // namespace tolvane::ui

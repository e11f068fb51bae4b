/*
 * Renders optimization results to PNG files with Qt Charts, off screen. A ChartSession must exist
 * while drawing. It chooses the offscreen platform unless the environment already names one,
 * silences Qt messages, and owns the QApplication that chart widgets need. drawHeatMap plots the
 * rated combinations of two parameters as coloured square markers on category axes, and
 * drawGenerations plots each island's best and mean rating per generation. Both build a QChart,
 * hand it to a stack QChartView that owns it, size the view with frame, and grab it to a picture
 * in save, which reports failure through the error string.
 */
#include "Charts.h"

#include <QApplication>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QColorAxis>
#include <QLineSeries>
#include <QLinearGradient>
#include <QPen>
#include <QPixmap>
#include <QScatterSeries>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace optimize {

namespace {

// The pixel size of every saved picture.
constexpr int kWidth = 1100;
constexpr int kHeight = 800;

// Installed process-wide, this handler discards Qt messages of every type.
void quietQt(QtMsgType type, const QMessageLogContext &, const QString &) {
  // Qt's notes about the off-screen platform (no runtime folder, fonts)
  // would only confuse a reader of the tool's output.
  (void)type;
}

} // namespace

struct ChartSession::App {
  // QApplication needs argc and argv to stay valid for its whole life. They are declared before
  // application, so they are built first and outlive it inside this object.
  int argc = 1;
  char name[9] = "optimize";
  char *argv[2] = {name, nullptr};
  QApplication application{argc, argv};
};

ChartSession::ChartSession() {
  // A platform already set in the environment is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  qInstallMessageHandler(quietQt);
  // Created after the variable is set, because the platform is chosen when QApplication is
  // constructed.
  app_ = new App();
}

ChartSession::~ChartSession() {
  delete app_;
}

namespace {

QString q(const std::string &s) {
  return QString::fromStdString(s);
}

// Category labels on the values 0 .. n-1, at most about `most` of them.
QCategoryAxis *categoryAxis(const Axis &axis, int most) {
  auto *a = new QCategoryAxis();
  a->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  const int n = static_cast<int>(axis.labels.size());
  // Ceiling division keeps the labels to at most `most`: with n=30 and most=12, every=3 gives
  // labels at 0, 3, … 27, which makes ten labels.
  const int every = std::max(1, (n + most - 1) / most);
  for (int i = 0; i < n; i += every) {
    a->append(q(axis.labels[static_cast<std::size_t>(i)]), i);
  }
  // Half a unit of padding on each side keeps the first and last cells clear of the edges.
  a->setRange(-0.5, n - 0.5);
  a->setTitleText(q(axis.name));
  return a;
}

// The view (which owns its chart) at the pictures' size.
void frame(QChartView &view) {
  view.setRenderHint(QPainter::Antialiasing);
  view.resize(kWidth, kHeight);
}

bool save(QChartView &view, const std::string &path, std::string &error) {
  const QPixmap picture = view.grab();
  if (!picture.save(q(path), "PNG")) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

QLinearGradient ratingGradient() {
  // The gradient runs horizontally from 0 to 1, from blue for low ratings through pale yellow to
  // dark red for high ones.
  QLinearGradient g(0, 0, 1, 0);
  g.setColorAt(0.0, QColor(49, 54, 149));
  g.setColorAt(0.25, QColor(116, 173, 209));
  g.setColorAt(0.5, QColor(255, 255, 191));
  g.setColorAt(0.75, QColor(244, 109, 67));
  g.setColorAt(1.0, QColor(165, 0, 38));
  return g;
}

} // namespace

bool drawHeatMap(const HeatMap &map, const Axis &x, const Axis &y, const std::string &title,
                 const std::string &ratingName, const std::string &path, std::string &error) {
  auto *chart = new QChart(); // owned by the view below
  chart->setTitle(q(title));
  chart->legend()->hide();
  auto *cells = new QScatterSeries();
  cells->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
  cells->setPen(Qt::NoPen);
  QList<qreal> ratings;
  // lo starts at +inf and hi at -inf, so the first rating sets both.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (unsigned j = 0; j < map.yCount(); ++j) {
    for (unsigned i = 0; i < map.xCount(); ++i) {
      const double r = map.at(i, j);
      // An infinite rating marks a combination that was never evaluated.
      if (std::isinf(r)) {
        continue; // never evaluated: left blank
      }
      cells->append(i, j);
      ratings.append(r);
      lo = std::min(lo, r);
      hi = std::max(hi, r);
    }
  }
  if (ratings.isEmpty()) {
    error = "no rated combination to draw";
    // No view owns the chart yet at this point, so it has to be deleted by hand.
    delete chart;
    return false;
  }
  // A flat map still needs a nonzero colour range: if every rating is 5, the range becomes 5..6.
  if (hi == lo) {
    hi = lo + 1;
  }
  chart->addSeries(cells);
  QCategoryAxis *xAxis = categoryAxis(x, 12);
  QCategoryAxis *yAxis = categoryAxis(y, 16);
  chart->addAxis(xAxis, Qt::AlignBottom);
  chart->addAxis(yAxis, Qt::AlignLeft);
  cells->attachAxis(xAxis);
  cells->attachAxis(yAxis);
  auto *scale = new QColorAxis();
  scale->setGradient(ratingGradient());
  scale->setRange(lo, hi);
  scale->setTitleText(q(ratingName));
  chart->addAxis(scale, Qt::AlignRight);
  cells->attachAxis(scale);
  // Colours are assigned by rating in the same order the points were appended.
  cells->colorBy(ratings, ratingGradient());

  // Cells as large as the plot area allows: lay the chart out once to know it.
  QChartView view(chart);
  frame(view);
  // This first grab only lays the chart out so that plotArea has real dimensions; the grab in save
  // then draws with the final marker size.
  view.grab();
  const QRectF area = chart->plotArea();
  // The max with 1 avoids dividing by zero; a plot 900 pixels wide with 30 columns gives 30 pixels
  // per cell.
  const double w = area.width() / std::max(1u, map.xCount());
  const double h = area.height() / std::max(1u, map.yCount());
  // Taking the larger side, rounded up and at least 1 pixel, makes cells touch or overlap rather
  // than leave gaps.
  cells->setMarkerSize(std::max(1.0, std::ceil(std::max(w, h))));
  return save(view, path, error);
}

bool drawGenerations(const std::vector<std::vector<GenerationPoint>> &islands, const std::string &title,
                     const std::string &ratingName, const std::string &path, std::string &error) {
  auto *chart = new QChart();
  chart->setTitle(q(title));
  auto *xAxis = new QValueAxis();
  xAxis->setTitleText("generation");
  xAxis->setLabelFormat("%d");
  auto *yAxis = new QValueAxis();
  yAxis->setTitleText(q(ratingName));
  chart->addAxis(xAxis, Qt::AlignBottom);
  chart->addAxis(yAxis, Qt::AlignLeft);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  // Starting at 1 keeps the x range at least 1..2.
  int last = 1;
  const QColor colours[] = {QColor(165, 0, 38), QColor(49, 54, 149), QColor(26, 152, 80),
                            QColor(153, 112, 171)};
  for (std::size_t island = 0; island < islands.size(); ++island) {
    if (islands[island].empty()) {
      continue;
    }
    // The island suffix is added only when more than one island is passed.
    const QString suffix = islands.size() > 1 ? QString(" (island %1)").arg(island + 1) : QString();
    auto *best = new QLineSeries();
    auto *mean = new QLineSeries();
    best->setName("best" + suffix);
    mean->setName("mean" + suffix);
    for (const GenerationPoint &p : islands[island]) {
      best->append(p.generation, p.best);
      mean->append(p.generation, p.mean);
      lo = std::min({lo, p.best, p.mean});
      hi = std::max({hi, p.best, p.mean});
      last = std::max(last, p.generation);
    }
    // Four colours cycle by island index; the mean line is a lighter, thinner, dashed form of its
    // island's best line.
    QPen bestPen(colours[island % 4], 2.5);
    QPen meanPen(colours[island % 4].lighter(160), 1.5, Qt::DashLine);
    best->setPen(bestPen);
    mean->setPen(meanPen);
    for (QLineSeries *s : {best, mean}) {
      chart->addSeries(s);
      s->attachAxis(xAxis);
      s->attachAxis(yAxis);
    }
  }
  // Fails when no point was added, since lo and hi are then still +inf and -inf.
  if (!(hi >= lo)) {
    error = "no generation to draw";
    delete chart;
    return false;
  }
  // Pads the range by 5% above and below; a single repeated value gets ±1 instead.
  const double margin = hi > lo ? (hi - lo) * 0.05 : 1;
  yAxis->setRange(lo - margin, hi + margin);
  xAxis->setRange(1, std::max(2, last));
  // The tick count is kept between 2 and 11.
  xAxis->setTickCount(std::max(2, std::min(last, 11)));
  QChartView view(chart);
  frame(view);
  return save(view, path, error);
}

} // namespace optimize

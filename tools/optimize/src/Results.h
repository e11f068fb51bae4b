// What a run produced: every evaluated combination as a row of a CSV file,
// the best one with its statistics, and the rating over two chosen
// parameters for the heat map. Fed from the optimizer's worker threads.
#pragma once

#include "optimizer/Interfaces.h"
#include "optimizer/Results.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace optimizer {
class StrategyOptimizableParameters;
}

namespace optimize {

// The best rating seen per cell of two parameters (over every value of the
// others). Cells never evaluated hold -infinity.
class HeatMap {
public:
  HeatMap() = default;
  HeatMap(int xParameter, int yParameter, unsigned xCount, unsigned yCount);
  bool enabled() const { return x_ >= 0; }
  int xParameter() const { return x_; }
  int yParameter() const { return y_; }
  unsigned xCount() const { return xCount_; }
  unsigned yCount() const { return yCount_; }
  void add(const optimizer::IndexVector &values, double rating);
  double at(unsigned x, unsigned y) const { return cells_[static_cast<std::size_t>(y) * xCount_ + x]; }
  std::vector<double> &cells() { return cells_; }
  const std::vector<double> &cells() const { return cells_; }
  std::size_t filled() const;

private:
  int x_ = -1, y_ = -1;
  unsigned xCount_ = 0, yCount_ = 0;
  std::vector<double> cells_;
};

// One evaluated combination.
struct Row {
  optimizer::IndexVector values;
  double rating = 0;
  optimizer::StatisticsData stats;
  bool interrupted = false;
};

// The row of a result (with its statistics when it is a backtest's).
Row rowOf(optimizer::IResult *result);

// Collects results: writes each as a CSV row at once (so that a run cut
// short still leaves its rows), keeps the best (a later equal rating does
// not replace it) and fills the heat map. Thread-safe.
class ResultSink {
public:
  ResultSink(optimizer::StrategyOptimizableParameters *parameters, std::ostream *csv, HeatMap heatMap);

  // The CSV header line (without the end of line).
  static std::string header(optimizer::StrategyOptimizableParameters *parameters);
  std::string csvLine(const Row &row) const;

  void add(optimizer::IResult *result);
  void add(const Row &row);
  std::optional<Row> best();
  double count();
  void flush();
  HeatMap heatMap();

private:
  optimizer::StrategyOptimizableParameters *parameters_;
  std::ostream *csv_;
  std::mutex mutex_;
  std::optional<Row> best_;
  double count_ = 0;
  HeatMap heatMap_;
};

// The statistics of a result as one line of text.
std::string statisticsText(const Row &row);

// A row as one line of text and back (exact: ratings keep every bit), for
// sending it to another process.
std::string encodeRow(const Row &row);
bool decodeRow(const std::string &text, Row &row);

} // namespace optimize

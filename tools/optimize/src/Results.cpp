/*
 * Turns evaluated combinations into output. HeatMap keeps a row-major grid of the best rating per
 * pair of values of two parameters. ResultSink takes rows from the optimizer's worker threads
 * under one mutex, and for each row it writes a CSV line, updates the best and folds the rating
 * into the heat map. statisticsText makes a one-line summary. encodeRow and decodeRow turn a Row
 * into a space-separated line and back; hexadecimal floats keep every double exact, so rank 0 can
 * rebuild another process's best.
 */
#include "Results.h"
#include "Arguments.h"

#include "optimizer/OptimizableParameters.h"

#include "Ondrel/Parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace optimize {

using namespace optimizer;

// The cell count is multiplied in size_t so that large grids do not wrap in unsigned. Every cell
// starts at −infinity, so the first rating a cell receives always replaces it.
HeatMap::HeatMap(int xParameter, int yParameter, unsigned xCount, unsigned yCount)
    : x_(xParameter), y_(yParameter), xCount_(xCount), yCount_(yCount),
      cells_(static_cast<std::size_t>(xCount) * yCount, -std::numeric_limits<double>::infinity()) {}

void HeatMap::add(const IndexVector &values, double rating) {
  // A default-built map (x_ = −1) takes nothing, and neither does a row too short to hold both
  // indices. A NaN rating is skipped, so no cell ever holds NaN.
  if (!enabled() || static_cast<std::size_t>(std::max(x_, y_)) >= values.size() || std::isnan(rating)) {
    return;
  }
  const unsigned x = values[static_cast<std::size_t>(x_)];
  const unsigned y = values[static_cast<std::size_t>(y_)];
  // Indices outside the grid are dropped rather than written out of bounds.
  if (x >= xCount_ || y >= yCount_) {
    return;
  }
  // Row-major: with xCount 5, the cell x = 2, y = 1 sits at 1 × 5 + 2 = 7.
  double &cell = cells_[static_cast<std::size_t>(y) * xCount_ + x];
  cell = std::max(cell, rating);
}

std::size_t HeatMap::filled() const {
  // Counts the cells that received at least one rating, that is, those no longer at −infinity.
  return static_cast<std::size_t>(std::count_if(
      cells_.begin(), cells_.end(), [](double v) { return v != -std::numeric_limits<double>::infinity(); }));
}

ResultSink::ResultSink(StrategyOptimizableParameters *parameters, std::ostream *csv, HeatMap heatMap)
    : parameters_(parameters), csv_(csv), heatMap_(std::move(heatMap)) {}

std::string ResultSink::header(StrategyOptimizableParameters *parameters) {
  std::string h;
  // One column per searched parameter, in parameter order, followed by fixed statistic columns
  // that csvLine fills in the same order.
  for (int i = 0; i < parameters->size(); ++i) {
    h += parameters->getStrategyParameter(i)->getIndicatorParameter()->getName();
    h += ',';
  }
  h += "rating,trades,won,lost,gross_profit,gross_loss,final_balance,max_balance_fall,final_equity,"
       "max_equity_fall,stopped_early";
  return h;
}

namespace {

// A CSV field: quoted when it holds a separator or a quote.
std::string field(const std::string &s) {
  // A value holding no comma, quote or newline stays bare. Otherwise it is quoted and each quote
  // doubled: a"b becomes "a""b".
  if (s.find_first_of(",\"\n") == std::string::npos) {
    return s;
  }
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

std::string num(double v) {
  char buf[64];
  // Ten significant digits, with trailing zeros dropped: 1234.56789012 prints as 1234.56789.
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

} // namespace

std::string ResultSink::csvLine(const Row &row) const {
  std::string line;
  for (int i = 0; i < parameters_->size(); ++i) {
    // row.values is read by parameter position, so it must have at least as many entries as there
    // are parameters.
    line += field(valueText(parameters_->getStrategyParameter(i), row.values[static_cast<std::size_t>(i)]));
    line += ',';
  }
  const StatisticsData &s = row.stats;
  // The same columns, in the same order, as header().
  line += num(row.rating) + ',' + std::to_string(s.getTradeCount()) + ',' +
          std::to_string(s.getProfitableTrades()) + ',' + std::to_string(s.getLossTrades()) + ',' +
          num(s.getTotalProfit()) + ',' + num(s.getTotalLoss()) + ',' + num(s.getFinalBalance()) + ',' +
          num(s.getMaxFallBalance()) + ',' + num(s.getFinalEquity()) + ',' + num(s.getMaxFallEquity()) + ',' +
          (row.interrupted ? "true" : "false");
  return line;
}

Row rowOf(IResult *result) {
  Row row;
  row.values = result->getParameterValues();
  row.rating = result->getResult();
  // Only a backtest result carries statistics. For any other result the row keeps default
  // statistics and interrupted false.
  if (auto *b = dynamic_cast<BacktestResult *>(result)) {
    row.stats = *b->getStatisticsData();
    row.interrupted = b->isInterruptedResult();
  }
  return row;
}

void ResultSink::add(IResult *result) {
  add(rowOf(result));
}

void ResultSink::add(const Row &row) {
  // The line is formatted before the lock is taken, so worker threads format in parallel and only
  // the write and the updates are serialized.
  std::string line = csv_ != nullptr ? csvLine(row) : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  if (csv_ != nullptr) {
    *csv_ << line << '\n';
  }
  count_ += 1;
  heatMap_.add(row.values, row.rating);
  // Greater is better; a NaN rating never wins.
  if (!std::isnan(row.rating) && (!best_ || row.rating > best_->rating)) {
    best_ = row;
  }
}

// Returns a copy made under the lock, so a caller on another thread never sees best_ half-updated.
std::optional<Row> ResultSink::best() {
  std::lock_guard<std::mutex> lock(mutex_);
  return best_;
}

double ResultSink::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void ResultSink::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (csv_ != nullptr) {
    csv_->flush();
  }
}

HeatMap ResultSink::heatMap() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken under the lock; run merges and draws this copy after the search.
  return heatMap_;
}

std::string statisticsText(const Row &row) {
  const StatisticsData &s = row.stats;
  char buf[512];
  // A text longer than the 512-byte buffer is cut short by snprintf rather than overflowing.
  std::snprintf(buf, sizeof buf,
                "%d trades (%d won, %d lost), gross profit %.2f, gross loss %.2f, final balance %.2f, "
                "largest balance fall %.2f%s",
                s.getTradeCount(), s.getProfitableTrades(), s.getLossTrades(), s.getTotalProfit(),
                s.getTotalLoss(), s.getFinalBalance(), s.getMaxFallBalance(),
                row.interrupted ? ", stopped early" : "");
  return buf;
}

std::string encodeRow(const Row &row) {
  // Layout: n, then n indices, the rating, four integer counts, fourteen doubles, and 1 or 0 for
  // interrupted. decodeRow reads the fields in exactly this order.
  std::string out = std::to_string(row.values.size());
  for (std::uint32_t v : row.values) {
    out += ' ' + std::to_string(v);
  }
  const StatisticsData &s = row.stats;
  char buf[64];
  auto put = [&](double v) {
    // %a prints a double in hexadecimal, which strtod reads back to the identical value.
    std::snprintf(buf, sizeof buf, " %a", v);
    out += buf;
  };
  put(row.rating);
  out += ' ' + std::to_string(s.getTickSimulated()) + ' ' + std::to_string(s.getTradeCount()) + ' ' +
         std::to_string(s.getProfitableTrades()) + ' ' + std::to_string(s.getLossTrades());
  for (double v :
       {s.getMaxProfit(), s.getMinProfit(), s.getTotalProfit(), s.getMaxLoss(), s.getMinLoss(),
        s.getTotalLoss(), s.getMaxEquity(), s.getMinEquity(), s.getMaxFallEquity(), s.getFinalEquity(),
        s.getMaxBalance(), s.getMinBalance(), s.getMaxFallBalance(), s.getFinalBalance()}) {
    put(v);
  }
  out += row.interrupted ? " 1" : " 0";
  return out;
}

bool decodeRow(const std::string &text, Row &row) {
  std::istringstream in(text);
  std::size_t n = 0;
  // A count above 10000 is refused before values.assign, which bounds the allocation a bad line
  // can cause.
  if (!(in >> n) || n > 10000) {
    return false;
  }
  row.values.assign(n, 0);
  for (std::uint32_t &v : row.values) {
    if (!(in >> v)) {
      return false;
    }
  }
  // A double is accepted only if strtod uses up the whole word, so "1.5x" fails. The hex form
  // written by encodeRow parses exactly.
  auto real = [&in](double &v) {
    std::string word;
    if (!(in >> word)) {
      return false;
    }
    char *end = nullptr;
    v = std::strtod(word.c_str(), &end);
    return end == word.c_str() + word.size();
  };
  int ticks = 0, trades = 0, won = 0, lost = 0;
  // Holds the fourteen doubles in the order encodeRow lists them, matched to the setters below.
  double f[14];
  // On any false return, row may already hold part of the decoded values.
  if (!real(row.rating) || !(in >> ticks >> trades >> won >> lost)) {
    return false;
  }
  for (double &v : f) {
    if (!real(v)) {
      return false;
    }
  }
  int interrupted = 0;
  if (!(in >> interrupted)) {
    return false;
  }
  StatisticsData &s = row.stats;
  // Reset first, so that statistics not carried in the text take their default values.
  s = StatisticsData();
  s.setTickSimulated(ticks);
  s.setTradeCount(trades);
  s.setProfitableTrades(won);
  s.setLossTrades(lost);
  s.setMaxProfit(f[0]);
  s.setMinProfit(f[1]);
  s.setTotalProfit(f[2]);
  s.setMaxLoss(f[3]);
  s.setMinLoss(f[4]);
  s.setTotalLoss(f[5]);
  s.setMaxEquity(f[6]);
  s.setMinEquity(f[7]);
  s.setMaxFallEquity(f[8]);
  s.setFinalEquity(f[9]);
  s.setMaxBalance(f[10]);
  s.setMinBalance(f[11]);
  s.setMaxFallBalance(f[12]);
  s.setFinalBalance(f[13]);
  row.interrupted = interrupted != 0;
  return true;
}

} // namespace optimize

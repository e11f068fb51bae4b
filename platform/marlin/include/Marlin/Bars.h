#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Marlin {

// One minute bar. time is seconds since 1970-01-01 00:00 UTC; prices are bid
// prices; spread is the ask-minus-bid distance in price units.
struct Bar {
  std::int64_t time = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double spread = 0;
};

// A bad line in a bar file: names the file and the 1-based line.
class BarFormatError : public std::runtime_error {
public:
  BarFormatError(const std::string &file, std::size_t line, const std::string &reason);
  const std::string &file() const { return file_; }
  std::size_t line() const { return line_; }

private:
  std::string file_;
  std::size_t line_;
};

// Settings of the synthetic generator. The series alternates between
// trending regimes (a drift in one direction) and mean-reverting regimes (a
// pull towards a level), so that trend-following and reversion strategies
// each have real optima. The same settings always give the same bars.
struct SyntheticSettings {
  std::uint64_t seed = 1;
  std::size_t bars = 100000;
  double startPrice = 1.1;
  double spread = 0.0001;
  std::int64_t startTime = 1704067200; // 2024-01-01 00:00 UTC
  std::size_t regimeLength = 2000;     // mean number of bars per regime
  double volatility = 0.0002;          // standard deviation of a minute's move
  double trendStrength = 0.00004;      // drift per bar of a trending regime
  double reversion = 0.02;             // pull per bar of a mean-reverting regime
};

// The bars of a source as one array per field (the layout the per-bar path
// reads: a backtest touches only the fields it needs, each contiguous).
struct BarColumns {
  const std::int64_t *time = nullptr;
  const double *open = nullptr;
  const double *high = nullptr;
  const double *low = nullptr;
  const double *close = nullptr;
  const double *spread = nullptr;
  std::size_t size = 0;
};

// One value per bar of a source, derived from its bars (an indicator line,
// a price line); shared read-only by every backtest that asks for it.
using Series = std::vector<double>;
using SeriesPtr = std::shared_ptr<const Series>;

// A series of minute bars, reference counted: created with one reference
// held by the creator; release() destroys it when the last one goes.
// The bars never change after creation, so a source may be read from
// several threads at once.
//
// A source also keeps the derived series that backtests ask it for
// (series()), so that many backtests on the same bars, as an optimization
// runs them, compute each indicator line once instead of once per backtest.
// The kept series of a source use at most seriesCacheLimit() bytes; beyond
// that the least recently asked ones are dropped (a backtest that still
// reads one keeps it alive until it ends).
class IndicatorBarSource {
public:
  static IndicatorBarSource *fromBars(std::vector<Bar> bars);
  // Reads the CSV format described in Bars.cpp. Throws BarFormatError for
  // a bad line and std::runtime_error when the file cannot be read;
  // nothing is returned half-loaded.
  static IndicatorBarSource *loadCsv(const std::string &path);
  // The same format read from a stream; `name` stands for the file in errors.
  static IndicatorBarSource *parseCsv(std::istream &in, const std::string &name);
  static IndicatorBarSource *synthetic(const SyntheticSettings &settings);

  unsigned long addRef();
  virtual unsigned long release();

  std::size_t size() const { return bars_.size(); }
  const Bar *data() const { return bars_.data(); }
  const Bar &at(std::size_t i) const { return bars_.at(i); }
  const std::vector<Bar> &bars() const { return bars_; }
  const BarColumns &columns() const { return columns_; }

  // The series named `key`: the kept one, or a new one of size() values
  // filled by `compute` (called at most once per key while it is kept, by
  // the first caller; callers asking meanwhile wait for it). The key must
  // name everything the values depend on besides the bars. A series larger
  // than the limit is computed for the caller alone and not kept. Safe to
  // call from several threads; exceptions of `compute` reach its caller
  // and nothing is kept.
  SeriesPtr series(const std::string &key, const std::function<void(Series &)> &compute) const;
  // Number of series kept now, and their size in bytes.
  std::size_t keptSeries() const;
  std::size_t keptSeriesBytes() const;

  // Bytes of kept series per source; 0 keeps none. Default 512 MiB, or the
  // number of MiB in the environment variable MARLIN_SERIES_CACHE_MB.
  static void setSeriesCacheLimit(std::size_t bytes);
  static std::size_t seriesCacheLimit();

  IndicatorBarSource(const IndicatorBarSource &) = delete;
  IndicatorBarSource &operator=(const IndicatorBarSource &) = delete;

protected:
  explicit IndicatorBarSource(std::vector<Bar> bars);
  virtual ~IndicatorBarSource();

private:
  std::vector<Bar> bars_;
  std::vector<std::int64_t> times_;
  std::vector<double> fields_; // open, high, low, close, spread: size() values each
  BarColumns columns_;
  struct Count;
  Count *count_;
  struct Cache;
  Cache *cache_;
};

// Writes bars in the format loadCsv reads.
void writeCsv(const std::string &path, const std::vector<Bar> &bars);
// "YYYY-MM-DD HH:MM" (UTC) <-> seconds since 1970; parseTime returns false
// on anything else.
bool parseTime(const std::string &text, std::int64_t &out);
std::string formatTime(std::int64_t seconds);

} // namespace Marlin

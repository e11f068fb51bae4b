#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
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

// A series of minute bars, reference counted: created with one reference
// held by the creator; release() destroys it when the last one goes.
// The bars never change after creation, so a source may be read from
// several threads at once.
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

  IndicatorBarSource(const IndicatorBarSource &) = delete;
  IndicatorBarSource &operator=(const IndicatorBarSource &) = delete;

protected:
  explicit IndicatorBarSource(std::vector<Bar> bars);
  virtual ~IndicatorBarSource();

private:
  std::vector<Bar> bars_;
  struct Count;
  Count *count_;
};

// Writes bars in the format loadCsv reads.
void writeCsv(const std::string &path, const std::vector<Bar> &bars);
// "YYYY-MM-DD HH:MM" (UTC) <-> seconds since 1970; parseTime returns false
// on anything else.
bool parseTime(const std::string &text, std::int64_t &out);
std::string formatTime(std::int64_t seconds);

} // namespace Marlin

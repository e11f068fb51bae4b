// Bar sources.
//
// Bar file format (CSV, UTF-8 or ASCII):
//   - one bar per line: time,open,high,low,close,spread
//   - time is "YYYY-MM-DD HH:MM" in UTC; times strictly increase
//   - prices are positive bid prices with low <= open, close <= high;
//     spread is the ask-minus-bid distance in price units, >= 0
//   - empty lines and lines starting with '#' are skipped; the first other
//     line may be the header "time,open,high,low,close,spread"
//   - trailing spaces, a final '\r' and a UTF-8 byte-order mark at the start
//     of the file are ignored
// Any other line makes the load fail with the file name and line number.
#include "Marlin/Bars.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

namespace Marlin {

// Starts at 1, so the pointer returned by fromBars, loadCsv, parseCsv or synthetic already holds
// one reference, which the caller gives back with release().
struct IndicatorBarSource::Count {
  std::atomic<unsigned long> value{1};
};

// The message has the form "file:line: reason", which the tests search for; file and line are also
// kept apart so callers can read them without parsing the text.
BarFormatError::BarFormatError(const std::string &file, std::size_t line, const std::string &reason)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + reason), file_(file), line_(line) {}

// Kept series by key. An entry is made (and counted) when a series is
// first asked for; its values are filled outside the lock by one caller
// while the others asking for it wait. (Not std::call_once: with a
// computation that throws it hangs the waiters in some standard libraries.)
struct IndicatorBarSource::Cache {
  // values stays null until one caller's computation succeeds; filling is true only while that
  // caller computes outside the lock; lastUse is a stamp from Cache::clock, and the smallest stamp
  // marks the least recently asked entry.
  struct Entry {
    SeriesPtr values;
    bool filling = false;
    std::uint64_t lastUse = 0;
  };
  std::mutex m;
  std::condition_variable filled;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  // Sum of size() * sizeof(double) over all entries, counted from the moment an entry is made, so
  // entries still being filled, or left empty by a failed computation, count too.
  std::size_t bytes = 0;
  // Rises by one on every ask, so lastUse stamps are unique and their order is the order of the
  // asks.
  std::uint64_t clock = 0;
};

namespace {

// Process-wide limit in bytes, read once on first use from MARLIN_SERIES_CACHE_MB as whole
// megabytes; text that strtoull does not consume to its end leaves the 512 MB default. Example:
// "64" gives 64 << 20 = 67108864 bytes. setSeriesCacheLimit replaces the value later for every
// source.
std::atomic<std::size_t> &cacheLimit() {
  static std::atomic<std::size_t> limit([] {
    std::size_t mb = 512;
    if (const char *env = std::getenv("MARLIN_SERIES_CACHE_MB")) {
      char *end = nullptr;
      const unsigned long long v = std::strtoull(env, &end, 10);
      if (end != env && *end == '\0') {
        mb = static_cast<std::size_t>(v);
      }
    }
    return mb << 20;
  }());
  return limit;
}

} // namespace

// Copies the bars into columns: times_, and one fields_ block of 5 * n doubles laid out as open,
// high, low, close, spread, each n long. columns_ points into both vectors, so neither may be
// resized after this.
IndicatorBarSource::IndicatorBarSource(std::vector<Bar> bars)
    : bars_(std::move(bars)), count_(new Count), cache_(new Cache) {
  const std::size_t n = bars_.size();
  times_.resize(n);
  fields_.resize(5 * n);
  double *open = fields_.data();
  double *high = open + n;
  double *low = high + n;
  double *close = low + n;
  double *spread = close + n;
  for (std::size_t i = 0; i < n; ++i) {
    const Bar &b = bars_[i];
    times_[i] = b.time;
    open[i] = b.open;
    high[i] = b.high;
    low[i] = b.low;
    close[i] = b.close;
    spread[i] = b.spread;
  }
  columns_ = {times_.data(), open, high, low, close, spread, n};
}

// Reached through release() once the count drops to zero; any series a caller still holds outlives
// the cache, since entries hand out shared pointers.
IndicatorBarSource::~IndicatorBarSource() {
  delete cache_;
  delete count_;
}

void IndicatorBarSource::setSeriesCacheLimit(std::size_t bytes) {
  cacheLimit().store(bytes, std::memory_order_relaxed);
}

std::size_t IndicatorBarSource::seriesCacheLimit() {
  return cacheLimit().load(std::memory_order_relaxed);
}

// Every series of one source holds size() doubles, so each entry costs the same bytes. A series
// larger than the limit is computed into a private vector on every ask and never kept; a limit of
// 0 therefore keeps nothing. Otherwise a key is computed by exactly one caller at a time, and
// later askers get the same shared vector until the entry is dropped.
SeriesPtr IndicatorBarSource::series(const std::string &key, const std::function<void(Series &)> &compute) const {
  const std::size_t bytes = size() * sizeof(double);
  const std::size_t limit = seriesCacheLimit();
  if (bytes > limit) {
    auto own = std::make_shared<Series>(size());
    compute(*own);
    return own;
  }
  // One lock covers lookup, eviction, insertion and the stamp, so the byte count and the entry set
  // change together.
  std::unique_lock<std::mutex> lock(cache_->m);
  std::shared_ptr<Cache::Entry> entry;
  auto it = cache_->entries.find(key);
  if (it != cache_->entries.end()) {
    entry = it->second;
  } else {
    // Room for the new series: drop the least recently asked ones. A
    // dropped series lives on while a backtest still holds it.
    while (!cache_->entries.empty() && cache_->bytes + bytes > limit) {
      // A linear scan for the smallest lastUse, so each eviction costs one pass over the entries.
      auto oldest = cache_->entries.begin();
      for (auto e = cache_->entries.begin(); e != cache_->entries.end(); ++e) {
        if (e->second->lastUse < oldest->second->lastUse) {
          oldest = e;
        }
      }
      cache_->entries.erase(oldest);
      // Subtracting this call's size is exact because every entry of this source has the same
      // size.
      cache_->bytes -= bytes;
    }
    // The entry is counted before it has values, so other callers asking for the same key find it
    // and wait instead of computing a second time.
    entry = std::make_shared<Cache::Entry>();
    cache_->entries.emplace(key, entry);
    cache_->bytes += bytes;
  }
  // Stamped on every ask, hit or miss, which is what makes a repeated ask protect an entry from
  // eviction.
  entry->lastUse = ++cache_->clock;
  // Woken both after a success and after a failure; after a failure values is still null and
  // filling is false, so this caller leaves the loop and takes over the computation itself.
  while (entry->values == nullptr && entry->filling) {
    cache_->filled.wait(lock);
  }
  if (entry->values != nullptr) {
    return entry->values;
  }
  // Claims the entry while still holding the lock; from here on other askers for this key wait.
  entry->filling = true;
  // The computation runs unlocked, so asks for other keys, and their evictions, go on meanwhile.
  lock.unlock();
  SeriesPtr values;
  try {
    // The fresh vector is moved into values only after compute returns, so a throwing computation
    // leaves values null.
    auto fresh = std::make_shared<Series>(size());
    compute(*fresh);
    values = std::move(fresh);
  } catch (...) {
    // The entry stays in the map, empty and still counted in bytes; the next ask for the key
    // computes it again.
    lock.lock();
    entry->filling = false; // a waiter, if any, tries again
    cache_->filled.notify_all();
    throw;
  }
  // If the entry was evicted during the computation, this caller still receives the values, but
  // the map no longer leads to them.
  lock.lock();
  entry->values = values;
  entry->filling = false;
  cache_->filled.notify_all();
  return values;
}

std::size_t IndicatorBarSource::keptSeries() const {
  std::lock_guard<std::mutex> lock(cache_->m);
  return cache_->entries.size();
}

std::size_t IndicatorBarSource::keptSeriesBytes() const {
  std::lock_guard<std::mutex> lock(cache_->m);
  return cache_->bytes;
}

unsigned long IndicatorBarSource::addRef() {
  // Relaxed suffices here: the caller already holds a reference, so the object cannot go away
  // during the increment.
  return count_->value.fetch_add(1, std::memory_order_relaxed) + 1;
}

unsigned long IndicatorBarSource::release() {
  // acq_rel makes every other holder's earlier writes visible to the thread that deletes the
  // object.
  const unsigned long left = count_->value.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    delete this;
  }
  return left;
}

IndicatorBarSource *IndicatorBarSource::fromBars(std::vector<Bar> bars) {
  return new IndicatorBarSource(std::move(bars));
}

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Shifts the year so that it starts in March and the leap day falls last, which is why m <= 2
  // counts as the year before. Example: 2024-01-01 counts as month 13 of 2023 and yields 19723,
  // and 19723 * 86400 = 1704067200.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: 19723 gives 2024, 1, 1, and 0 gives 1970, 1, 1.
void civilFromDays(std::int64_t z, int &y, unsigned &m, unsigned &d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Accepts exactly n decimal digits starting at pos, so signs, spaces and short fields fail; on
// failure out may hold a partial value.
bool digits(const std::string &s, std::size_t pos, std::size_t n, unsigned &out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// The whole text must convert and the result must be finite, so "", "1.2x", "nan" and "inf" fail.
// from_chars skips no spaces and takes no leading '+', which is why fields are trimmed before they
// get here.
bool parseNumber(const std::string &text, double &out) {
  if (text.empty()) {
    return false;
  }
  const char *first = text.data();
  const char *last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && std::isfinite(out);
}

// Removes leading spaces and tabs, and trailing spaces, tabs and '\r', so a CRLF line and a padded
// field such as " 1.15 " parse like the plain text.
std::string trim(const std::string &s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) {
    ++b;
  }
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) {
    --e;
  }
  return s.substr(b, e - b);
}

} // namespace

// Strict 16-character form; the day is checked against the month's length with the Gregorian leap
// rule, so "2023-02-29 00:01" fails while "2024-02-29 23:59" passes. Example: "2024-01-01 00:01"
// gives 19723 * 86400 + 60 = 1704067260.
bool parseTime(const std::string &text, std::int64_t &out) {
  // YYYY-MM-DD HH:MM
  unsigned y, mo, d, h, mi;
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':') {
    return false;
  }
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) ||
      !digits(text, 11, 2, h) || !digits(text, 14, 2, mi)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59) {
    return false;
  }
  static const unsigned monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const unsigned maxDay = monthDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > maxDay) {
    return false;
  }
  out = daysFromCivil(y, mo, d) * 86400 + static_cast<std::int64_t>(h) * 3600 + mi * 60;
  return true;
}

std::string formatTime(std::int64_t seconds) {
  // C++ division truncates toward zero, so a negative time is moved down one day. Example: -60
  // gives days 0 and rest -60, corrected to days -1 and rest 86340, which prints as 1969-12-31
  // 23:59.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[32];
  // Only hours and minutes are written: the seconds of a time that is not a whole minute are
  // dropped.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", y, m, d, static_cast<int>(rest / 3600),
                static_cast<int>(rest % 3600 / 60));
  return buf;
}

IndicatorBarSource *IndicatorBarSource::loadCsv(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error(path + ": cannot open bar file");
  }
  return parseCsv(in, path);
}

// Lines are counted from 1 including skipped ones, so error numbers match the file. The header is
// accepted only as the first line that is neither empty nor a comment; later it fails as a data
// line.
IndicatorBarSource *IndicatorBarSource::parseCsv(std::istream &in, const std::string &path) {
  std::vector<Bar> bars;
  std::string raw;
  std::size_t lineNo = 0;
  bool headerAllowed = true;
  while (std::getline(in, raw)) {
    ++lineNo;
    if (lineNo == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      raw.erase(0, 3); // a UTF-8 byte-order mark
    }
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (headerAllowed && line == "time,open,high,low,close,spread") {
      headerAllowed = false;
      continue;
    }
    headerAllowed = false;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    // getline drops a final empty field, hence the extra field below: "…,1.15," counts six fields
    // and fails as "bad spread", not on the count.
    while (std::getline(ss, field, ',')) {
      fields.push_back(trim(field));
    }
    if (!line.empty() && line.back() == ',') {
      fields.emplace_back();
    }
    if (fields.size() != 6) {
      throw BarFormatError(path, lineNo,
                           "expected 6 fields (time,open,high,low,close,spread), found " +
                               std::to_string(fields.size()));
    }
    // Checks run in a fixed order (field count, time, numbers, positive prices, enclosure, spread,
    // time order), and the first one that fails gives the reported reason.
    Bar bar;
    if (!parseTime(fields[0], bar.time)) {
      throw BarFormatError(path, lineNo, "bad time '" + fields[0] + "' (expected YYYY-MM-DD HH:MM)");
    }
    static const char *names[] = {"open", "high", "low", "close", "spread"};
    double *targets[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.spread};
    for (int i = 0; i < 5; ++i) {
      if (!parseNumber(fields[i + 1], *targets[i])) {
        throw BarFormatError(path, lineNo, std::string("bad ") + names[i] + " '" + fields[i + 1] + "'");
      }
    }
    if (bar.open <= 0 || bar.high <= 0 || bar.low <= 0 || bar.close <= 0) {
      throw BarFormatError(path, lineNo, "prices must be positive");
    }
    if (bar.low > bar.open || bar.low > bar.close || bar.high < bar.open || bar.high < bar.close) {
      throw BarFormatError(path, lineNo, "low/high do not enclose open and close");
    }
    if (bar.spread < 0) {
      throw BarFormatError(path, lineNo, "spread must not be negative");
    }
    // Compared with the previous accepted bar only, so a repeated or earlier time fails on the
    // line where it appears.
    if (!bars.empty() && bar.time <= bars.back().time) {
      throw BarFormatError(path, lineNo, "time does not increase");
    }
    bars.push_back(bar);
  }
  // Only bad() counts as an error; getline sets fail and eof at the normal end of the stream.
  if (in.bad()) {
    throw std::runtime_error(path + ": read error");
  }
  // An input with no data lines gives a source with zero bars rather than an error.
  return new IndicatorBarSource(std::move(bars));
}

void writeCsv(const std::string &path, const std::vector<Bar> &bars) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    throw std::runtime_error(path + ": cannot create bar file");
  }
  // The header is one that parseCsv accepts, so writeCsv output loads back with loadCsv.
  std::fprintf(f, "time,open,high,low,close,spread\n");
  for (const Bar &b : bars) {
    std::string line = formatTime(b.time);
    for (double value : {b.open, b.high, b.low, b.close, b.spread}) {
      // The shortest decimal text that parseNumber reads back as the same
      // double (the buffer holds any finite double in fixed notation).
      char buf[400];
      // Fixed notation with no precision writes the shortest text that reads back to the same
      // double, so 3e-7 becomes "0.0000003" rather than a rounded 0.
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
      line += ',';
      line.append(buf, end);
    }
    line += '\n';
    std::fputs(line.c_str(), f);
  }
  if (std::fclose(f) != 0) {
    throw std::runtime_error(path + ": write error");
  }
}

IndicatorBarSource *IndicatorBarSource::synthetic(const SyntheticSettings &s) {
  // The negated comparison also turns away a NaN start price; trendStrength and reversion are not
  // checked.
  if (s.bars == 0 || !(s.startPrice > 0) || s.spread < 0 || s.regimeLength == 0 || s.volatility < 0) {
    throw std::invalid_argument("synthetic bar settings out of range");
  }
  // Own generator and normal draws so that the series is the same with any
  // standard library.
  std::mt19937_64 rng(s.seed);
  // The top 53 bits plus one half, scaled into (0, 1); the result is never exactly 0, so log() in
  // normal() stays finite.
  auto uniform = [&rng] { return (static_cast<double>(rng() >> 11) + 0.5) * (1.0 / 9007199254740992.0); };
  auto normal = [&] {
    // Box–Muller: one standard normal draw built from two uniform draws.
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  };

  std::vector<Bar> bars;
  bars.reserve(s.bars);
  double price = s.startPrice;
  std::size_t left = 0;
  bool trending = false;
  double drift = 0;
  double level = price;
  for (std::size_t i = 0; i < s.bars; ++i) {
    // Regimes alternate between trending and mean-reverting, the first one trending. Each lasts
    // from regimeLength / 2 to regimeLength / 2 + regimeLength - 1 bars (regimeLength 100 gives 50
    // to 149), with a drift of random sign proportional to the price at its start.
    if (left == 0) {
      trending = !trending;
      left = s.regimeLength / 2 + static_cast<std::size_t>(uniform() * static_cast<double>(s.regimeLength));
      drift = (uniform() < 0.5 ? -1.0 : 1.0) * s.trendStrength * price;
      level = price;
    }
    --left;
    Bar bar;
    // Bars are one minute apart, matching the minute resolution of formatTime and parseTime.
    bar.time = s.startTime + static_cast<std::int64_t>(i) * 60;
    bar.open = price;
    // A trend pushes by a fixed drift per bar; a mean-reverting regime pulls toward the price at
    // the regime's start in proportion to the distance.
    const double pull = trending ? drift : s.reversion * (level - price);
    // Four sub-steps per minute give the bar a high and a low.
    double hi = price;
    double lo = price;
    for (int k = 0; k < 4; ++k) {
      // Noise grows with the price relative to startPrice, and the floor at 1% of startPrice keeps
      // every price positive, so written bars pass parseCsv's checks.
      price += pull / 4 + s.volatility * price / s.startPrice * 0.5 * normal();
      price = std::max(price, s.startPrice * 0.01);
      hi = std::max(hi, price);
      lo = std::min(lo, price);
    }
    bar.close = price;
    bar.high = hi;
    bar.low = lo;
    bar.spread = s.spread;
    bars.push_back(bar);
  }
  return new IndicatorBarSource(std::move(bars));
}

} // namespace Marlin

// Pictures of a run, drawn with Qt Charts off-screen and saved as PNG.
#pragma once

#include "Results.h"

#include <string>
#include <vector>

namespace optimize {

// One axis of the heat map: the parameter's name and its values' labels.
struct Axis {
  std::string name;
  std::vector<std::string> labels;
};

struct GenerationPoint {
  int generation = 0;
  double best = 0;
  double mean = 0;
};

// The off-screen Qt application the pictures need; one lives while they are
// drawn, and it must go before the program's end.
class ChartSession {
public:
  ChartSession();
  ~ChartSession();
  ChartSession(const ChartSession &) = delete;
  ChartSession &operator=(const ChartSession &) = delete;

private:
  struct App;
  App *app_;
};

// Each needs a ChartSession and returns false with `error` set when the
// picture could not be made.
bool drawHeatMap(const HeatMap &map, const Axis &x, const Axis &y, const std::string &title,
                 const std::string &ratingName, const std::string &path, std::string &error);
// One line pair (best and mean) per island; a single run has one island.
bool drawGenerations(const std::vector<std::vector<GenerationPoint>> &islands, const std::string &title,
                     const std::string &ratingName, const std::string &path, std::string &error);

} // namespace optimize

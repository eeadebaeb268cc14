#include "p2p/client/util/line_chart.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "commons/base/format.h"

namespace p2p::client::util {
namespace {

std::vector<double> Resample(const std::vector<double>& in, size_t width) {
  if (in.size() == width || in.empty()) return in;
  std::vector<double> out(width, in.front());
  if (in.size() == 1 || width == 1) return out;
  const double step = static_cast<double>(in.size() - 1) / static_cast<double>(width - 1);
  for (size_t x = 0; x < width; ++x) {
    const double pos = step * static_cast<double>(x);
    const size_t lo = std::min(static_cast<size_t>(pos), in.size() - 1);
    const size_t hi = std::min(lo + 1, in.size() - 1);
    const double frac = pos - static_cast<double>(lo);
    out[x] = in[lo] * (1 - frac) + in[hi] * frac;
  }
  return out;
}

void TrimRight(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

}  // namespace

std::string PlotLine(const std::vector<double>& values, const LineChartOptions& options) {
  const int height = std::max(1, options.height);
  const int offset = std::max(0, options.offset);
  std::vector<double> series;
  series.reserve(values.size());
  for (double v : values) series.push_back(std::isfinite(v) ? v : 0.0);
  const size_t width = options.width > 0 ? static_cast<size_t>(options.width) : series.size();
  series = Resample(series, width);

  double lo = 0;
  double hi = 0;
  if (!series.empty()) {
    lo = *std::min_element(series.begin(), series.end());
    hi = *std::max_element(series.begin(), series.end());
  }
  const bool flat = height == 1 || hi <= lo;
  // Level 0 is the bottom row.
  auto levelOf = [&](double v) {
    if (flat) return 0;
    const double scaled = (v - lo) / (hi - lo) * (height - 1);
    return std::clamp(static_cast<int>(std::lround(scaled)), 0, height - 1);
  };

  std::vector<std::string> grid(static_cast<size_t>(height), std::string(series.size(), ' '));
  auto at = [&](int level, size_t x) -> char& {
    return grid[static_cast<size_t>(height - 1 - level)][x];
  };
  int previous = 0;
  for (size_t x = 0; x < series.size(); ++x) {
    const int level = levelOf(series[x]);
    if (x > 0) {
      for (int k = std::min(previous, level) + 1; k < std::max(previous, level); ++k)
        at(k, x) = '|';
    }
    at(level, x) = '*';
    previous = level;
  }

  std::string out;
  const int labelWidth = std::max(0, offset - 2);
  for (int row = 0; row < height; ++row) {
    const int level = height - 1 - row;
    const double value = flat ? lo : lo + (hi - lo) * level / (height - 1);
    std::string line = commons::Sprintf("%.2f", value);
    if (static_cast<int>(line.size()) < labelWidth) {
      line.insert(0, static_cast<size_t>(labelWidth) - line.size(), ' ');
    }
    line += offset >= 2 ? " |" : "|";
    line += grid[static_cast<size_t>(row)];
    TrimRight(line);
    out += line;
    out += '\n';
  }
  out += std::string(static_cast<size_t>(std::max(0, offset - 1)), ' ');
  out += '+';
  out += std::string(series.size(), '-');
  if (!options.caption.empty()) {
    out += '\n';
    out += std::string(static_cast<size_t>(offset), ' ');
    out += options.caption;
  }
  return out;
}

}  // namespace p2p::client::util

// A small ASCII line chart for log lines: one series of values drawn as points joined by vertical
// strokes, a value axis on the left and a caption underneath.
//
//   std::string chart = PlotLine(speeds, {.height = 10, .width = 20, .offset = 10,
//                                         .caption = "Y axis is MB/s."});
//
// The drawing depends only on its input (no terminal, no locale). Pure function; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

namespace p2p::client::util {

struct LineChartOptions {
  int height = 10;      // rows of the plot area; at least 1
  int width = 0;        // columns of the plot area; 0 or less: one column per value
  int offset = 10;      // columns left of the plot area, the value axis in them
  std::string caption;  // below the plot, indented by `offset`; empty: no caption line
};

// The chart, its rows joined by "\n" and no final line break. A series of other length than
// `width` is resampled linearly; an empty series draws an empty plot area. Values that are not
// finite count as 0.
std::string PlotLine(const std::vector<double>& values, const LineChartOptions& options);

}  // namespace p2p::client::util

#pragma once
// The figures of the start-up benchmark: medians, paired ratios with their spread, and the
// table that sets each figure beside its goal.

#include <string>
#include <vector>

namespace mirl::bench {

double median(std::vector<double> values);
// The q-quantile (0..1), interpolated.
double quantile(std::vector<double> values, double q);
// "low–high" of the values, with `decimals` digits.
std::string range_text(const std::vector<double>& values, int decimals = 0);

// Runs of the program and the bare window made in pairs, one pair per round, one after the
// other: the ratio of each pair cancels what the machine did during that round.
struct Paired {
  std::vector<double> program;
  std::vector<double> bare;
  void add(double program_value, double bare_value) {
    program.push_back(program_value);
    bare.push_back(bare_value);
  }
  std::vector<double> ratios() const;
  std::vector<double> differences() const;
  bool empty() const { return program.empty(); }
};

// One row: medians of both, the median of the paired ratios with their middle half and full
// range, and the median difference.
void print_paired(const char* what, const Paired& pairs, const char* unit, int decimals = 0);
void print_paired_header();

// The load average (1, 5 and 15 minutes) as /proc/loadavg gives it, and its first figure.
std::string load_average();
double load_one_minute();

// The summary: a figure, what was measured, the goal.
struct Figure {
  std::string what;
  std::string measured;
  std::string goal;
};
void print_figures(const std::vector<Figure>& figures);

// "1.07× [1.03–1.10]" of the paired ratios.
std::string ratio_text(const Paired& pairs);

// `text` padded with blanks to `width` columns (printf pads bytes, and labels hold arrows).
std::string padded(std::string text, std::size_t width);

}  // namespace mirl::bench

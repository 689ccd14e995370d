/*
 * Computes and prints the benchmark's statistics. quantile sorts its own copy and interpolates
 * between neighbours; median is its 0.5 case. Paired keeps the program's and the bare window's
 * values of one round at the same index, and ratios and differences pair them by index.
 * print_paired prints both medians, the ratio median with its quartiles and full range, and the
 * median difference on one row aligned by padded, which counts UTF-8 characters rather than bytes.
 */
#include "bench_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace mirl::bench {

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For {1, 2, 4, 8} and q 0.25: at is 0.75, low 0, high 1, giving 1 + 1 × 0.75 = 1.75; the median
  // is at 1.5, giving 2 + 2 × 0.5 = 3.
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(at));
  // With q 1, at is the last index and min keeps high in range.
  const auto high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

std::string range_text(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "-";
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.*f–%.*f", decimals, *low, decimals, *high);
  return text;
}

std::vector<double> Paired::ratios() const {
  std::vector<double> out;
  // Stops at the shorter list; pairs whose bare value is 0 or negative are skipped, so ratios can
  // be shorter than differences.
  for (std::size_t i = 0; i < program.size() && i < bare.size(); ++i) {
    if (bare[i] > 0) out.push_back(program[i] / bare[i]);
  }
  return out;
}

std::vector<double> Paired::differences() const {
  std::vector<double> out;
  for (std::size_t i = 0; i < program.size() && i < bare.size(); ++i) {
    out.push_back(program[i] - bare[i]);
  }
  return out;
}

std::string padded(std::string text, std::size_t width) {
  std::size_t columns = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "→", three
  // bytes, is one column; longer text is not cut.
  for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

void print_paired_header() {
  std::printf("  %s %10s %10s  %s\n", padded("", 44).c_str(), "program", "bare",
              "paired ratio: median [middle half] (all)   median difference");
}

std::string ratio_text(const Paired& pairs) {
  const auto ratios = pairs.ratios();
  if (ratios.empty()) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%.2f× [%.2f–%.2f]", median(ratios), quantile(ratios, 0.25),
                quantile(ratios, 0.75));
  return text;
}

void print_paired(const char* what, const Paired& pairs, const char* unit, int decimals) {
  // Checks only `program`; ratios and differences are limited to the pairs both lists hold.
  if (pairs.empty()) return;
  const auto ratios = pairs.ratios();
  char program[32], bare[32];
  std::snprintf(program, sizeof program, "%.*f %s", decimals, median(pairs.program), unit);
  std::snprintf(bare, sizeof bare, "%.*f %s", decimals, median(pairs.bare), unit);
  // %+ gives the median difference its sign, as in "+12 ms".
  std::printf("  %s %10s %10s  %s (%s)   %+.*f %s\n", padded(what, 44).c_str(), program, bare,
              ratio_text(pairs).c_str(), range_text(ratios, 2).c_str(), decimals,
              median(pairs.differences()), unit);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// 0 when /proc/loadavg cannot be read.
double load_one_minute() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

void print_figures(const std::vector<Figure>& figures) {
  std::printf("\n%s %s %s\n", padded("figure", 58).c_str(), padded("measured", 34).c_str(), "goal");
  for (const auto& figure : figures) {
    std::printf("%s %s %s\n", padded(figure.what, 58).c_str(), padded(figure.measured, 34).c_str(),
                figure.goal.c_str());
  }
}

}  // namespace mirl::bench

// feature_bench.cpp: nanoseconds per element of each feature type on one long series, against
// one strictly sequential summing pass over the same data. Not a test; the scripts
// benchmarks/bench_features.py and benchmarks/bench_median.py build and run it.
//
//   feature_bench SERIES_FILE [REPEATS]            every member, the whole set, the summing pass
//   feature_bench --median SERIES_FILE [REPEATS]   the median alone
//
// SERIES_FILE holds raw native-endian float64 values. Each figure is the best of REPEATS runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "features/minimal/oop/absolute_maximum.hpp"
#include "features/minimal/oop/maximum.hpp"
#include "features/minimal/oop/mean.hpp"
#include "features/minimal/oop/median.hpp"
#include "features/minimal/oop/minimal_feature_set.hpp"
#include "features/minimal/oop/minimum.hpp"
#include "features/minimal/oop/root_mean_square.hpp"
#include "features/minimal/oop/standard_deviation.hpp"
#include "features/minimal/oop/sum_values.hpp"
#include "features/minimal/oop/variance.hpp"

namespace {

namespace oop = features::minimal::oop;
using features::common::SeriesView;

volatile double sink;  // every result lands here, so no computation is optimised away

// The best of `repeats` runs of `run`, in nanoseconds per element.
template <class Run>
double best_ns_per_element(SeriesView series, int repeats, Run run) {
  double best = 0.0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    const double per_element = elapsed.count() / static_cast<double>(series.size());
    best = i == 0 ? per_element : std::min(best, per_element);
  }
  return best;
}

template <class Feature>
double time_feature(SeriesView series, int repeats) {
  return best_ns_per_element(series, repeats, [&] {
    for (const auto& record : Feature{}.apply(series)) sink = record.value;
  });
}

template <class Feature>
void report(const char* name, SeriesView series, int repeats, double summing_pass) {
  const double ns = time_feature<Feature>(series, repeats);
  std::printf("%-20s %8.3f ns/element  %6.2f x summing pass\n", name, ns, ns / summing_pass);
}

std::vector<double> read_series(const char* path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<double> values(static_cast<std::size_t>(file.tellg()) / sizeof(double));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const bool median_only = argc > 1 && std::strcmp(argv[1], "--median") == 0;
  const int first = median_only ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--median] SERIES_FILE [REPEATS]\n", argv[0]);
    return 2;
  }
  const std::vector<double> values = read_series(argv[first]);
  const int repeats = argc > first + 1 ? std::atoi(argv[first + 1]) : 7;
  const SeriesView series{values.data(), values.size()};
  if (series.empty() || repeats < 1) {
    std::fprintf(stderr, "need a non-empty series and at least one repeat\n");
    return 2;
  }
  if (median_only) {
    std::printf("median %.4f ns/element\n", time_feature<oop::Median>(series, repeats));
    return 0;
  }

  // The floor of any member that adds up the series: one addition after another, in series
  // order from -0.0, each waiting for the one before.
  const double summing_pass = best_ns_per_element(series, repeats, [&] {
    double acc = -0.0;
    for (const double x : series) acc += x;
    sink = acc;
  });
  std::printf("%zu elements, one thread, best of %d runs\n", series.size(), repeats);
  std::printf("%-20s %8.3f ns/element  %6.2f x summing pass\n", "summing pass", summing_pass, 1.0);
  report<oop::SumValues>("sum_values", series, repeats, summing_pass);
  report<oop::Mean>("mean", series, repeats, summing_pass);
  report<oop::Median>("median", series, repeats, summing_pass);
  report<oop::Variance>("variance", series, repeats, summing_pass);
  report<oop::StandardDeviation>("standard_deviation", series, repeats, summing_pass);
  report<oop::RootMeanSquare>("root_mean_square", series, repeats, summing_pass);
  report<oop::Maximum>("maximum", series, repeats, summing_pass);
  report<oop::Minimum>("minimum", series, repeats, summing_pass);
  report<oop::AbsoluteMaximum>("absolute_maximum", series, repeats, summing_pass);
  report<oop::MinimalFeatureSet>("whole set", series, repeats, summing_pass);
  return 0;
}

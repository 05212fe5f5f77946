// feature_function.hpp: the contract every feature computation meets, and its result record.
#pragma once

#include <concepts>
#include <string>
#include <vector>

#include "features/common/series_view.hpp"
#include "runtime/scalable_allocator.hpp"

namespace features::common {

// One named feature value. The record owns its name.
struct FeatureFunctionReturn {
  std::string name;
  double value;
};

using FeatureRecords =
    std::vector<FeatureFunctionReturn, runtime::ScalableAllocator<FeatureFunctionReturn>>;

// A feature function is a stateless value type whose one const operation `apply` reads a series
// (which may be empty), never writes it, keeps no reference to it, and returns new records.
// `apply` may run on any number of threads at once on one shared instance.
template <class F>
concept FeatureFunction = std::semiregular<F> && requires(const F& f, SeriesView series) {
  { f.apply(series) } -> std::same_as<FeatureRecords>;
};

// The one-record result that most features return.
inline FeatureRecords single_record(const char* name, double value) {
  FeatureRecords records;
  records.reserve(1);
  records.push_back(FeatureFunctionReturn{name, value});
  return records;
}

}  // namespace features::common

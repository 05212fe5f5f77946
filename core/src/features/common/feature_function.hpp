// feature_function.hpp: the contract every feature computation meets, and its result record.
#pragma once

#include <concepts>

#include "features/common/series_view.hpp"
#include "runtime/name.hpp"
#include "runtime/small_vector.hpp"

namespace features::common {

// One named feature value. The record owns its name (a feature name is short enough to be held
// in place, so making one allocates nothing).
struct FeatureFunctionReturn {
  runtime::Name name;
  double value;
};

// The records of one `apply`. The minimal set's ten fit in place, so neither a member's one-record
// result nor the set's concatenation allocates; more records than that move to the heap.
inline constexpr std::size_t kRecordsInPlace = 10;
using FeatureRecords = runtime::SmallVector<FeatureFunctionReturn, kRecordsInPlace>;

// A feature function is a stateless value type whose one const operation `apply` reads a series
// (which may be empty), never writes it, keeps no reference to it, and returns new records.
// `apply` may run on any number of threads at once on one shared instance.
template <class F>
concept FeatureFunction = std::semiregular<F> && requires(const F& f, SeriesView series) {
  { f.apply(series) } -> std::same_as<FeatureRecords>;
};

// The one-record result that every member of the minimal set returns, with a new copy of `name`.
inline FeatureRecords single_record(const char* name, double value) {
  FeatureRecords records;
  records.emplace_back(FeatureFunctionReturn{runtime::Name(name), value});
  return records;
}

}  // namespace features::common

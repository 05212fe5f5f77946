// runs.hpp: groups whose rows are adjacent and in order already, found in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "columnar/huge_pages.hpp"
#include "columnar/integer_ids.hpp"
#include "columnar/typed_column.hpp"
#include "extractor/function_ref.hpp"
#include "extractor/thread_pool.hpp"

namespace columnar {

// Groups that are runs of rows already: their offsets and first rows.
struct GroupRuns {
  HugeVector<std::int64_t> offsets;  // groups + 1
  HugeVector<std::int64_t> firsts;   // -1 for a code without rows
};

// The runs of ids: their offsets and the id of each (its first row is its offset).
struct IdRuns {
  HugeVector<std::int64_t> offsets;  // runs + 1
  HugeVector<std::int64_t> ids;
};

// The runs of the codes when they never fall and stay below `groups` (each group's rows
// adjacent, groups in order), found in one parallel pass; nullopt otherwise (also where another
// thread wrote the codes during the pass so that the runs found fall). Like id_runs, it
// polls `interrupted` as extractor::pool::run_indexed does, and extractor::Interrupted ends it.
std::optional<GroupRuns> group_runs(
    const Column& codes, std::size_t rows, std::size_t groups,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// When the ids (integers) never fall, each distinct id is one run of rows: the runs' offsets (one
// more than the distinct ids) and ids, in two parallel passes. nullopt when they fall, or when
// the second pass finds other runs than the first (another thread wrote the ids meanwhile).
std::optional<IdRuns> id_runs(
    const Column& ids, std::size_t rows,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

// The same over ids of several chunks, each read where it lies: the runs that the chunks joined
// into one column would give (a run may cross a chunk's bounds).
std::optional<IdRuns> id_runs(
    const IntegerChunks& ids,
    extractor::FunctionRef<bool()> interrupted = extractor::pool::kNeverInterrupted);

}  // namespace columnar

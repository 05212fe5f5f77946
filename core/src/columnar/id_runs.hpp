// id_runs.hpp: the groups of int64 ids that are sorted already, found without codes.
#pragma once

#include <cstddef>
#include <optional>

#include "columnar/group_rows.hpp"
#include "columnar/typed_column.hpp"

namespace columnar {

// When the ids (int64) never fall, each distinct id is one run of rows: the runs' offsets (one
// more than the distinct ids) and first rows, in two parallel passes. nullopt when they fall.
std::optional<GroupRuns> id_runs(const Column& ids, std::size_t rows);

}  // namespace columnar

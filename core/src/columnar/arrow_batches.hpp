// arrow_batches.hpp: the batches of an Arrow stream (or one array), read to the end and kept
// with their schema, and the views of one field across them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "columnar/arrow_owned.hpp"
#include "columnar/arrow_view.hpp"

namespace columnar::arrow {

// The struct arrays of a stream, in order, with their schema. What the views of `fields` point
// into stays valid while this lives and is not moved from.
struct Batches {
  OwnedSchema schema;
  std::vector<OwnedArray> arrays;
};

// Takes the schema and every batch of `stream` (which stays owned by the caller). Throws
// ArrowError with the stream's own message when one of its callbacks fails. Each call of the
// stream's callbacks may run the producer's code (Python code too).
Batches read_stream(ArrowArrayStream& stream);

// The fields of batches whose schema is a struct: their names, in order.
std::vector<std::string> field_names(const Batches& batches);

// The views of every field in each batch ([field][batch]), each batch checked against the
// schema once, as a struct of the schema's fields without missing rows. Throws ArrowError.
std::vector<std::vector<ArrowView>> field_views(const Batches& batches);
// The same with only the fields marked in `wanted` (one flag per field) checked and read.
std::vector<std::vector<ArrowView>> field_views(const Batches& batches,
                                                const std::vector<bool>& wanted);

}  // namespace columnar::arrow

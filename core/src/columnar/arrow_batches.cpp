// arrow_batches.cpp: a stream read to its end, and a field's views checked batch by batch.
#include "columnar/arrow_batches.hpp"

#include <cstring>

namespace columnar::arrow {
namespace {

// Puts the stream's own message after the error code when there is one. A stream without
// get_last_error, or one that returns null, gives the bare code. The text is copied into the
// exception, so the error does not depend on the stream staying alive.
[[noreturn]] void stream_failed(ArrowArrayStream& stream, const char* step, int code) {
  const char* text = stream.get_last_error == nullptr ? nullptr : stream.get_last_error(&stream);
  throw ArrowError(ArrowError::Kind::kMalformed,
                   std::string("the Arrow stream failed to ") + step + " (error " +
                       std::to_string(code) + (text != nullptr ? std::string(": ") + text : "") +
                       ")");
}

void check_struct_schema(const ArrowSchema& schema) {
  if (schema.release == nullptr || schema.format == nullptr ||
      std::strcmp(schema.format, "+s") != 0) {
    throw ArrowError(ArrowError::Kind::kUnsupported,
                     std::string("Arrow data of format '") +
                         (schema.format != nullptr ? schema.format : "") +
                         "' where a struct of columns (format '+s') was expected");
  }
}

}  // namespace

Batches read_stream(ArrowArrayStream& stream) {
  // A null release marks a released structure in the C interface, so such a stream is refused
  // before a callback is called.
  if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
    throw ArrowError(ArrowError::Kind::kMalformed,
                     "the Arrow stream is released already or has no callbacks");
  }
  Batches batches;
  ArrowSchema schema{};
  if (const int code = stream.get_schema(&stream, &schema); code != 0)
    stream_failed(stream, "give its schema", code);
  batches.schema = OwnedSchema::take(&schema);
  // Only a null release or an error code ends the loop. A batch of length 0 is not the end: it is
  // kept like the others.
  while (true) {
    ArrowArray array{};
    if (const int code = stream.get_next(&stream, &array); code != 0)
      stream_failed(stream, "give its next batch", code);
    if (array.release == nullptr) break;  // the end of the stream
    batches.arrays.push_back(OwnedArray::take(&array));
  }
  return batches;
}

std::vector<std::string> field_names(const Batches& batches) {
  const ArrowSchema& schema = *batches.schema;
  check_struct_schema(schema);
  std::vector<std::string> names;
  // A struct without fields may leave children null; a null pointer is malformed only when
  // n_children is above 0.
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    throw ArrowError(ArrowError::Kind::kMalformed, "malformed Arrow schema: bad children");
  }
  for (std::int64_t c = 0; c < schema.n_children; ++c) {
    const ArrowSchema* child = schema.children[c];
    if (child == nullptr)
      throw ArrowError(ArrowError::Kind::kMalformed, "malformed Arrow schema: a null field");
    // A field without a name gives an empty string instead of being skipped, so position c in the
    // result stays field c of the schema.
    names.emplace_back(child->name != nullptr ? child->name : "");
  }
  return names;
}

std::vector<std::vector<ArrowView>> field_views(const Batches& batches) {
  return field_views(batches, std::vector<bool>(field_names(batches).size(), true));
}

std::vector<std::vector<ArrowView>> field_views(const Batches& batches,
                                                const std::vector<bool>& wanted) {
  // field_names also checks the schema, so a bad one throws even when there are no batches. With a
  // good schema and no batches, each field gets an empty list.
  std::vector<std::vector<ArrowView>> fields(field_names(batches).size());
  for (const OwnedArray& array : batches.arrays) {
    ArrowView batch = validated_fields(*batches.schema, *array, wanted);
    // A row missing in the struct itself does not show in the validity of its children, so reading
    // the fields alone would take it for present.
    if (count_missing(batch) != 0) {
      throw ArrowError(ArrowError::Kind::kUnsupported,
                       "an Arrow batch with missing rows (a struct with nulls at its top level)");
    }
    // Unwanted fields get an entry as well, which keeps fields[f][b] on batch b whatever `wanted`
    // holds.
    for (std::size_t f = 0; f < fields.size(); ++f)
      fields[f].push_back(std::move(batch.children[f]));
  }
  return fields;
}

}  // namespace columnar::arrow

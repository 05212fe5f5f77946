// arrow_export.cpp: the exported columns built, and the structures of the C interfaces that share
// them, each released exactly once by its own callback.
#include "columnar/arrow_export.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "columnar/arrow_view.hpp"

namespace columnar::arrow {
namespace {

// The validity bitmap of `missing` (none where nothing is missing) and the count of missing.
std::pair<std::optional<ExportBuffer>, std::int64_t> validity_of(const std::uint8_t* missing,
                                                                 std::size_t length) {
  if (missing == nullptr) return {std::nullopt, 0};
  // Starts with all bits 0 (missing) and sets those of present elements, so the unused bits at the
  // end stay 0. Ten elements take (10 + 7) / 8 = 2 bytes, and element 9 is bit 1 of byte 1.
  ExportBuffer bits = ExportBuffer::zeroed((length + 7) / 8);
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (missing[i] != 0) {
      ++nulls;
    } else {
      bits.data()[i >> 3] = static_cast<std::uint8_t>(bits.data()[i >> 3] | (1u << (i & 7)));
    }
  }
  // A `missing` array that marks nothing gives the same result as none at all: the bitmap is
  // dropped, and new_array hands out a null pointer in its place.
  if (nulls == 0) return {std::nullopt, 0};
  return {std::move(bits), nulls};
}

// The common start of the fixed, boolean and bytes columns. The caller then appends the other
// buffers in the order of the format, without the validity, which new_array puts in front.
ExportColumn with_validity(std::string format, std::size_t length, const std::uint8_t* missing) {
  ExportColumn column;
  column.format = std::move(format);
  column.length = static_cast<std::int64_t>(length);
  auto [validity, nulls] = validity_of(missing, length);
  column.validity = std::move(validity);
  column.null_count = nulls;
  return column;
}

[[noreturn]] void bad_offsets(const std::string& what) {
  throw ArrowError(ArrowError::Kind::kMalformed, "key offsets " + what);
}

// Narrows without a check: the caller has to know that the value fits 32 bits. bytes_column does
// so through its `fits` test.
void store_int32(std::uint8_t* at, std::int64_t value) noexcept {
  const auto narrow = static_cast<std::int32_t>(value);
  std::memcpy(at, &narrow, sizeof narrow);
}

}  // namespace

void write_string_view(std::uint8_t* view, const std::uint8_t* element, std::size_t size,
                       std::size_t offset) noexcept {
  // Clearing first supplies both the zero padding after a short string and the buffer index 0 in
  // bytes 8 to 11, which is not written again below.
  std::memset(view, 0, 16);
  store_int32(view, static_cast<std::int64_t>(size));
  if (size <= 12) {
    if (size > 0) std::memcpy(view + 4, element, size);
  } else {
    // An element of 20 bytes at offset 100 becomes 20 in bytes 0 to 3, its first four bytes in 4
    // to 7, 0 in 8 to 11 and 100 in 12 to 15.
    std::memcpy(view + 4, element, 4);
    store_int32(view + 12, static_cast<std::int64_t>(offset));
  }
}

ExportColumn fixed_column(std::string format, const void* data, std::size_t length,
                          std::size_t width, const std::uint8_t* missing) {
  ExportColumn column = with_validity(std::move(format), length, missing);
  ExportBuffer values(length * width);
  // An empty column may come with null `data`, which memcpy must not be given even for 0 bytes.
  if (length > 0) std::memcpy(values.data(), data, length * width);
  column.buffers.push_back(std::move(values));
  return column;
}

// Only the values are shared. The validity is still built here, since `missing` has one byte per
// element and Arrow wants one bit.
ExportColumn shared_fixed_column(std::string format, std::shared_ptr<const void> owner,
                                 const void* data, std::size_t length, std::size_t width,
                                 const std::uint8_t* missing) {
  ExportColumn column = with_validity(std::move(format), length, missing);
  column.buffers.emplace_back(std::move(owner), static_cast<const std::uint8_t*>(data),
                              length * width);
  return column;
}

// Packs the values eight to a byte, lowest bit first. The value bit of a missing element is set
// from its input byte too; the validity bitmap alone marks it missing.
ExportColumn boolean_column(const std::uint8_t* values, std::size_t length,
                            const std::uint8_t* missing) {
  ExportColumn column = with_validity("b", length, missing);
  ExportBuffer bits = ExportBuffer::zeroed((length + 7) / 8);
  for (std::size_t i = 0; i < length; ++i) {
    if (values[i] != 0)
      bits.data()[i >> 3] = static_cast<std::uint8_t>(bits.data()[i >> 3] | (1u << (i & 7)));
  }
  column.buffers.push_back(std::move(bits));
  return column;
}

ExportColumn bytes_column(const std::string& format, const std::int64_t* offsets, std::size_t count,
                          const std::uint8_t* data, std::size_t data_size,
                          const std::uint8_t* missing, std::shared_ptr<const void> data_owner) {
  // Read once: what is checked is what is used.
  std::vector<std::int64_t> bounds(offsets, offsets + count + 1);
  // With a start of at least 0 and no fall, the last offset is the largest and not negative. The
  // unsigned comparison with `data_size` below relies on this, and so does reading each element's
  // bytes. Equal neighbours are allowed and mean an empty element.
  if (bounds[0] < 0) bad_offsets("start below 0");
  for (std::size_t i = 0; i < count; ++i) {
    if (bounds[i + 1] < bounds[i]) bad_offsets("fall at element " + std::to_string(i));
  }
  // The exported offsets are counted from the first one, so a slice works as input: offsets 100,
  // 103, 103, 110 give first = 100, total = 10 and the ends 0, 3, 3, 10.
  const std::int64_t first = bounds[0];
  const std::int64_t total = bounds[count] - first;
  if (static_cast<std::uint64_t>(bounds[count]) > data_size) bad_offsets("end past the bytes");
  const bool binary = format == "z" || format == "Z" || format == "vz";
  const bool view = format == "vu" || format == "vz";
  const bool narrow = format == "u" || format == "z" || view;
  // Judged by the bytes the elements span, not by `data_size`: a small slice of a huge block keeps
  // its narrow format. If the span is over 2^31 - 1 bytes, "u" and "vu" become "U", and "z" and
  // "vz" become "Z".
  const bool fits = total <= std::numeric_limits<std::int32_t>::max();
  const std::string chosen = narrow && !fits ? std::string(binary ? "Z" : "U") : format;
  ExportColumn column = with_validity(chosen, count, missing);
  // Sharing needs a start of 0 because the rebased offsets count from the beginning of the buffer.
  // Otherwise the span from `first` on is copied, even when an owner was given.
  const bool shared = data_owner && first == 0;
  ExportBuffer bytes =
      shared ? ExportBuffer(std::move(data_owner), data, static_cast<std::size_t>(total))
             : ExportBuffer(static_cast<std::size_t>(total));
  if (!shared && total > 0)
    std::memcpy(bytes.data(), data + first, static_cast<std::size_t>(total));
  // A view column that does not fit skips this branch and is written with 64-bit offsets below.
  // Short elements are stored inline in their views, yet their bytes also stay in the data buffer,
  // so the offsets of the long ones need no adjusting.
  if (view && fits) {
    ExportBuffer views(count * 16);
    for (std::size_t i = 0; i < count; ++i) {
      const auto start = static_cast<std::size_t>(bounds[i] - first);
      write_string_view(views.data() + i * 16, bytes.data() + start,
                        static_cast<std::size_t>(bounds[i + 1] - bounds[i]), start);
    }
    // The C data interface ends a view array with a buffer of int64 sizes, one for each data
    // buffer. There is one data buffer here, hence 8 bytes.
    ExportBuffer sizes(8);
    std::memcpy(sizes.data(), &total, sizeof total);
    column.buffers.push_back(std::move(views));
    column.buffers.push_back(std::move(bytes));
    column.buffers.push_back(std::move(sizes));
    return column;
  }
  // Taken from `chosen`, not `format`, so that the width of the offsets matches the format string
  // the column carries after a fallback. There are count + 1 offsets, so an empty column still has
  // a single 0.
  const bool large = chosen == "U" || chosen == "Z";
  ExportBuffer ends((count + 1) * (large ? 8 : 4));
  for (std::size_t i = 0; i <= count; ++i) {
    const std::int64_t at = bounds[i] - first;
    if (large) {
      std::memcpy(ends.data() + i * 8, &at, sizeof at);
    } else {
      store_int32(ends.data() + i * 4, at);
    }
  }
  column.buffers.push_back(std::move(ends));
  column.buffers.push_back(std::move(bytes));
  return column;
}

ExportColumn dictionary_column(ExportColumn indices, ExportColumn values, bool ordered) {
  const ArrowType type = parse_format(indices.format);
  // The loop below reads the indices as integers from buffers[0], so any other layout or number of
  // buffers is refused first.
  if (type.layout != Layout::kFixed || type.logical != Logical::kInteger ||
      indices.buffers.size() != 1) {
    throw ArrowError(ArrowError::Kind::kUnsupported,
                     "dictionary indices of format '" + indices.format + "'");
  }
  // A temporary view over the buffers of `indices`, used to read integers of whatever width the
  // format names. It owns nothing, and is done with before `indices` is returned.
  ArrowView view;
  view.type = type;
  view.length = static_cast<std::size_t>(indices.length);
  view.validity = indices.validity ? indices.validity->data() : nullptr;
  view.values = indices.buffers[0].data();
  for (std::size_t i = 0; i < view.length; ++i) {
    // Validity is tested first, so the index stored under a missing element may be anything. With
    // an empty dictionary, any present index fails, since 0 >= 0.
    if (view.valid(i) && (view.integer(i) < 0 || view.integer(i) >= values.length)) {
      throw ArrowError(ArrowError::Kind::kMalformed,
                       "dictionary index " + std::to_string(view.integer(i)) + " of element " +
                           std::to_string(i) + " is outside the " + std::to_string(values.length) +
                           " values");
    }
  }
  indices.dictionary = std::make_unique<ExportColumn>(std::move(values));
  indices.ordered = ordered;
  return indices;
}

// ---------------------------------------------------------------------------------------------
// The structures handed out

namespace {

// Releases and frees a child structure; one the consumer moved out is marked released, and its
// new owner releases it.
template <class Struct>
void release_child(Struct* child) noexcept {
  if (child == nullptr) return;
  // The callback frees what the structure owns, and the delete below frees the structure itself,
  // which new_array or new_schema allocated.
  if (child->release != nullptr) child->release(child);
  delete child;
}

// The children and dictionary a structure hands out, released and freed with it.
template <class Struct>
struct Children {
  // The C structures point straight at this vector's storage, so it must not grow once fill_array
  // or fill_schema has run.
  std::vector<Struct*> children;
  Struct* dictionary = nullptr;

  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (Struct* child : children) release_child(child);
    release_child(dictionary);
  }
};

// What an exported array owns: its share of the table, the pointer array of buffers it hands
// out, and its children.
struct ArrayHolder {
  // Each array, child and dictionary holds its own share, so a child that the consumer moved out
  // keeps its buffers after the parent is released.
  std::shared_ptr<const ExportTable> table;
  std::vector<const void*> buffers;
  Children<ArrowArray> owned;
};

// Deleting the holder releases the children and dictionary still in place and drops the share of
// the table. The null release then marks the array as released; the structure itself belongs to
// whoever allocated it.
void release_array(ArrowArray* array) {
  delete static_cast<ArrayHolder*>(array->private_data);
  array->release = nullptr;
}

// Fills `out` with an array whose private data is `holder` (taken over).
void fill_array(ArrowArray* out, std::unique_ptr<ArrayHolder> holder, std::int64_t length,
                std::int64_t null_count) {
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(holder->buffers.size());
  out->n_children = static_cast<std::int64_t>(holder->owned.children.size());
  // These pointers lead into the holder on the heap. Handing it to private_data below does not
  // move it, so they stay valid until release_array deletes it.
  out->buffers = holder->buffers.data();
  out->children = holder->owned.children.empty() ? nullptr : holder->owned.children.data();
  out->dictionary = holder->owned.dictionary;
  out->release = release_array;
  out->private_data = holder.release();
}

// A new array of `column`, sharing `table`'s buffers.
ArrowArray* new_array(const ExportColumn& column, const std::shared_ptr<const ExportTable>& table) {
  auto holder = std::make_unique<ArrayHolder>();
  holder->table = table;
  holder->buffers.push_back(column.validity ? column.validity->data() : nullptr);
  for (const ExportBuffer& buffer : column.buffers) holder->buffers.push_back(buffer.data());
  auto array = std::make_unique<ArrowArray>();
  // The values of a dictionary become an array of their own, on the same table. If making it
  // throws, the unique pointers free what was built so far.
  if (column.dictionary) holder->owned.dictionary = new_array(*column.dictionary, table);
  fill_array(array.get(), std::move(holder), column.length, column.null_count);
  return array.release();
}

// Has its own copies of the strings, so a schema, unlike an array, does not need the table to stay
// alive.
struct SchemaHolder {
  std::string format;
  std::string name;
  Children<ArrowSchema> owned;
};

void release_schema(ArrowSchema* schema) {
  delete static_cast<SchemaHolder*>(schema->private_data);
  schema->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaHolder> holder, std::int64_t flags) {
  // The pointers are taken from the strings where they finally live. Moving the strings afterwards
  // could leave them dangling, as a short string may keep its characters inside the object.
  out->format = holder->format.c_str();
  out->name = holder->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(holder->owned.children.size());
  out->children = holder->owned.children.empty() ? nullptr : holder->owned.children.data();
  out->dictionary = holder->owned.dictionary;
  out->release = release_schema;
  out->private_data = holder.release();
}

// For a dictionary column the format is that of the indices, and the nested schema, with an empty
// name, describes the values. An ordered dictionary has the flags 2 | 1 = 3.
ArrowSchema* new_schema(const ExportColumn& column, const std::string& name) {
  auto holder = std::make_unique<SchemaHolder>();
  holder->format = column.format;
  holder->name = name;
  if (column.dictionary) holder->owned.dictionary = new_schema(*column.dictionary, "");
  auto schema = std::make_unique<ArrowSchema>();
  const std::int64_t flags =
      ARROW_FLAG_NULLABLE | (column.ordered ? ARROW_FLAG_DICTIONARY_ORDERED : 0);
  fill_schema(schema.get(), std::move(holder), flags);
  return schema.release();
}

// `given` turns true once the single batch is handed out, and `error` keeps the text of the last
// failure for stream_error.
struct StreamHolder {
  std::shared_ptr<const ExportTable> table;
  bool given = false;
  std::string error;
};

// Exceptions are turned into an error code because they must not cross the C interface. Each call
// builds a new schema, so a consumer may ask more than once.
int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  try {
    export_schema(*holder->table, out);
    return 0;
  } catch (const std::exception& error) {
    holder->error = error.what();
    return 12;  // ENOMEM: the one way this fails
  }
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  // The first successful call gives the batch, even if the table has no rows; later calls report
  // the end.
  if (holder->given) {
    out->release = nullptr;  // the end of the stream
    return 0;
  }
  try {
    const ExportTable& table = *holder->table;
    auto parent = std::make_unique<ArrayHolder>();
    parent->table = holder->table;
    // A struct array has validity as its only buffer, and null says that no row is missing.
    parent->buffers.push_back(nullptr);
    // Each child is owned by `parent` as soon as it is made (the room is reserved first).
    parent->owned.children.reserve(table.columns.size());
    for (const ExportColumn& column : table.columns)
      parent->owned.children.push_back(new_array(column, holder->table));
    // `out` is filled only after all children exist, and `given` is set after that. A failure on
    // the way leaves `out` untouched, and a later call tries again.
    fill_array(out, std::move(parent), table.rows, 0);
    holder->given = true;
    return 0;
  } catch (const std::exception& error) {
    holder->error = error.what();
    return 12;
  }
}

// The text belongs to the holder: it is valid until another failure replaces it or the stream is
// released.
const char* stream_error(ArrowArrayStream* stream) {
  auto* holder = static_cast<StreamHolder*>(stream->private_data);
  return holder->error.empty() ? nullptr : holder->error.c_str();
}

// Drops only the stream's share of the table. Arrays already given out hold theirs and stay
// usable.
void release_stream(ArrowArrayStream* stream) {
  delete static_cast<StreamHolder*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

// Reads names[c] for each column, so the table needs at least as many names as columns. The flags
// of the outer struct are 0, not nullable, in line with the null count of 0 that stream_next
// gives.
void export_schema(const ExportTable& table, ArrowSchema* out) {
  auto holder = std::make_unique<SchemaHolder>();
  holder->format = "+s";
  holder->owned.children.reserve(table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    holder->owned.children.push_back(new_schema(table.columns[c], table.names[c]));
  fill_schema(out, std::move(holder), 0);
}

void export_stream(std::shared_ptr<const ExportTable> table, ArrowArrayStream* out) {
  // The one allocation comes before `out` is touched, so if it throws, the caller's structure is
  // unchanged.
  auto holder = std::make_unique<StreamHolder>();
  holder->table = std::move(table);
  out->get_schema = stream_schema;
  out->get_next = stream_next;
  out->get_last_error = stream_error;
  out->release = release_stream;
  out->private_data = holder.release();
}

}  // namespace columnar::arrow

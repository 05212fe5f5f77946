// arrow_codes.cpp: checked views described as the chunks string_codes and dictionary_codes
// read, the codes computed detached, and the keys handed to NumPy without a copy.
#include "frames_pybind/arrow_codes.hpp"

#include <cstring>
#include <optional>

#include "columnar/string_codes.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using columnar::ByteStringChunk;
using columnar::DictionaryChunk;
using columnar::IntegerDictionary;
using columnar::arrow::ArrowView;
using columnar::arrow::Layout;
using columnar::arrow::Logical;
using movra_pybind::check;
using movra_pybind::PyRef;

// The largest offset of a checked offsets array: its last one, since they never fall.
std::size_t data_size(const ArrowView& view) {
  // An empty view may come without an offsets buffer, or with one of no entries, so nothing is
  // read from it.
  if (view.length == 0 || view.values == nullptr) return 0;
  // An offsets array has one entry more than its elements, so entry offset + length is the end of
  // the last element. With offset 2 and length 3 that is entry 5, read at byte 20 for 32-bit
  // offsets and at byte 40 for 64-bit ones.
  const std::size_t last = view.offset + view.length;
  if (view.type.layout == Layout::kOffsets32) {
    std::int32_t end;
    // The buffer is addressed as bytes; memcpy reads the integer without asking for any alignment.
    std::memcpy(&end, view.values + last * 4, 4);
    return static_cast<std::size_t>(end);
  }
  std::int64_t end;
  std::memcpy(&end, view.values + last * 8, 8);
  return static_cast<std::size_t>(end);
}

}  // namespace

bool byte_strings(const ArrowView& view) {
  return view.type.logical == Logical::kString || view.type.logical == Logical::kBinary;
}

// Nothing is copied: the chunk holds pointers taken from the view, for the view layout also those
// of its lists of buffers and sizes. The view must therefore stay alive and in place for as long
// as the chunk is used.
ByteStringChunk byte_chunk(const ArrowView& view) {
  ByteStringChunk chunk;
  chunk.length = view.length;
  chunk.offset = view.offset;
  chunk.validity = view.validity;
  if (view.type.layout == Layout::kFixed) {  // fixed_size_binary: `width` bytes a row
    chunk.layout = ByteStringChunk::Layout::kFixedWidth;
    chunk.data = view.values;
    chunk.width = view.type.width;
    // The size is counted from the start of the buffer, so the rows skipped by the offset are
    // included: offset 2, length 3 and width 16 give 80 bytes, not 48.
    chunk.data_size = view.values == nullptr ? 0 : (view.offset + view.length) * view.type.width;
  } else if (view.type.layout == Layout::kView) {
    chunk.layout = ByteStringChunk::Layout::kViews;
    chunk.views = view.values;
    chunk.buffers = view.variadic.data();
    chunk.buffer_sizes = view.variadic_sizes.data();
    chunk.buffer_count = view.variadic.size();
  } else {
    chunk.layout = view.type.layout == Layout::kOffsets32 ? ByteStringChunk::Layout::kOffsets32
                                                          : ByteStringChunk::Layout::kOffsets64;
    chunk.offsets = view.values;
    chunk.data = view.data;
    chunk.data_size = data_size(view);
  }
  return chunk;
}

namespace {

// Takes over the buffers of `codes` and of the key members it needs, and puts None in place of the
// kind of key the column does not have. Moving single members out of `found` leaves `groups` and
// `has_null` readable for the tuple.
PyRef keys_tuple(columnar::HugeBlock<std::uint32_t>&& codes, columnar::StringCodes&& found,
                 bool integers) {
  PyRef code_array = numpy::adopt_uint32(std::move(codes));
  PyRef offsets =
      integers ? PyRef::borrow(Py_None) : numpy::adopt_int64(std::move(found.key_offsets));
  PyRef bytes = integers ? PyRef::borrow(Py_None) : numpy::adopt_uint8(std::move(found.key_bytes));
  PyRef numbers =
      integers ? numpy::adopt_int64(std::move(found.key_integers)) : PyRef::borrow(Py_None);
  // The O format takes a reference of its own to each object, so the PyRefs above can drop theirs
  // on return.
  return check(Py_BuildValue("(OnOOOO)", code_array.get(), static_cast<Py_ssize_t>(found.groups),
                             found.has_null ? Py_True : Py_False, offsets.get(), bytes.get(),
                             numbers.get()));
}

}  // namespace

PyRef arrow_codes(const std::vector<ArrowView>& chunks) {
  // Without a chunk there is no type to judge the column by, so it gets None like a column that
  // cannot be coded.
  if (chunks.empty()) return PyRef::borrow(Py_None);
  const ArrowView& first = chunks.front();
  std::size_t rows = 0;
  // The codes of all chunks go into one block in chunk order: chunks of 3 and 2 rows need 5 codes,
  // and the second chunk's begin at index 3.
  for (const ArrowView& chunk : chunks) rows += chunk.length;
  // The first chunk decides for the whole column; the batches share one schema, so the later
  // chunks have the same type.
  if (!first.dictionary) {
    // Decimals as byte strings of their width: equal values have equal bytes (one scale a
    // column), and the caller puts the codes in numeric order.
    if (!byte_strings(first) && first.type.logical != Logical::kDecimal) {
      return PyRef::borrow(Py_None);
    }
    std::vector<ByteStringChunk> described;
    for (const ArrowView& chunk : chunks) described.push_back(byte_chunk(chunk));
    columnar::HugeBlock<std::uint32_t> codes(rows);
    // The work runs without the interpreter, so it touches only the described buffers and `codes`,
    // no Python object. The caller must keep the batches behind the views alive until it returns.
    columnar::StringCodes found = run_detached([&](auto interrupted) {
      return columnar::string_codes(described, codes.get(), interrupted);
    });
    return keys_tuple(std::move(codes), std::move(found), false);
  }
  const ArrowView& values = *first.dictionary;
  // The dictionary's value type picks the kind of key, and the same flag later tells keys_tuple
  // which key arrays to hand out.
  const bool integers =
      values.type.logical == Logical::kInteger && values.type.layout == Layout::kFixed;
  if (!integers && !byte_strings(values)) return PyRef::borrow(Py_None);
  // Every chunk's dictionary, described in place (reserved: the chunks point at them).
  std::vector<ByteStringChunk> strings;
  std::vector<IntegerDictionary> numbers;
  strings.reserve(chunks.size());
  numbers.reserve(chunks.size());
  std::vector<DictionaryChunk> described;
  for (const ArrowView& chunk : chunks) {
    // Each chunk brings its own dictionary, so the same index may mean different values in two
    // chunks. This is why the dictionaries are passed along with the indices.
    const ArrowView& dictionary = *chunk.dictionary;
    DictionaryChunk d;
    d.length = chunk.length;
    d.offset = chunk.offset;
    // Offset and validity here belong to the rows' indices. The dictionary's own offset and
    // validity travel separately in its description, since a row can also be missing by pointing
    // at a missing dictionary value.
    d.validity = chunk.validity;
    d.indices = chunk.values;
    d.index_type = chunk.type.element;
    if (integers) {
      numbers.push_back(IntegerDictionary{dictionary.values, dictionary.type.element,
                                          dictionary.length, dictionary.offset,
                                          dictionary.validity});
      d.integers = &numbers.back();
    } else {
      strings.push_back(byte_chunk(dictionary));
      d.strings = &strings.back();
    }
    described.push_back(d);
  }
  columnar::HugeBlock<std::uint32_t> codes(rows);
  columnar::DictionaryOutcome outcome = run_detached([&](auto interrupted) {
    return columnar::dictionary_codes(described, codes.get(), interrupted);
  });
  // No codes means that an index fell outside its dictionary. This is reported only here, because
  // a Python exception can be raised only once the thread is attached again.
  if (!outcome.codes) {
    movra_pybind::throw_new(PyExc_ValueError,
                            "malformed Arrow data: the dictionary index of row " +
                                std::to_string(outcome.bad_index_row.value_or(0)) +
                                " is outside its dictionary");
  }
  return keys_tuple(std::move(codes), std::move(*outcome.codes), integers);
}

}  // namespace frames_pybind

// arrow_codes.hpp: the codes of a checked Arrow column of byte strings or dictionary-encoded
// ids, from the native grouping of such ids.
#pragma once

#include <vector>

#include "columnar/arrow_view.hpp"
#include "columnar/string_codes.hpp"
#include "movra_pybind/py_ref.hpp"

namespace frames_pybind {

// (codes (uint32, one per row through the chunks), groups, whether the last group is the
// missing ids, key offsets (int64) and bytes (uint8) of the byte-string keys in code order or
// None, integer keys (int64) or None) of a column of strings or binaries, or of one whose
// dictionary holds them or integers; None for any other column. Runs detached from the
// interpreter (Ctrl-C ends it). Throws PythonError.
movra_pybind::PyRef arrow_codes(const std::vector<columnar::arrow::ArrowView>& chunks);

// Whether a checked view holds strings or binaries (of any of their layouts).
bool byte_strings(const columnar::arrow::ArrowView& view);

// A checked view of strings or binaries described as the chunk string_codes reads.
columnar::ByteStringChunk byte_chunk(const columnar::arrow::ArrowView& view);

}  // namespace frames_pybind

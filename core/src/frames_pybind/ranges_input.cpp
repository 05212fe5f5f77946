// ranges_input.cpp: two integer arrays copied block by block on the pool (or, frozen ones of our
// own, read in place), then checked range by range on what was read.
#include "frames_pybind/ranges_input.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "extractor/thread_pool.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::throw_new;

// Turns two NumPy integer arrays into range bounds and checks each range against the buffer it
// lies in. integer_array accepts each array, swapping its byte order where needed; read_ranges
// then either points at frozen elements or copies blocks of kBlock elements through
// copy_positions, and checks each block right after it is read. The tasks share one atomic,
// first_bad, which lower_to only ever lowers, so the range reported does not depend on which task
// finishes first. The error text is built after the pool run, from the same positions that were
// checked.
constexpr std::size_t kBlock = std::size_t{1} << 16;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// An accepted array of integers, in native byte order (a swapped copy held where it was not).
struct IntegerArray {
  numpy::ArrayInfo info;
  // Owns the memory info.data points into when a copy was made, so it must live as long as info is
  // used; empty otherwise.
  movra_pybind::PyRef swapped;
  bool is_signed() const noexcept { return info.kind == numpy::Kind::kSigned; }
};

IntegerArray integer_array(PyObject* array, const char* name) {
  if (!numpy::is_array(array)) {
    throw_new(PyExc_TypeError, std::string(name) + " must be a NumPy array of integers, not " +
                                   Py_TYPE(array)->tp_name);
  }
  IntegerArray out{numpy::info(array), {}};
  if (out.info.kind != numpy::Kind::kSigned && out.info.kind != numpy::Kind::kUnsigned) {
    throw_new(PyExc_TypeError,
              std::string(name) + " must hold integers, not " + numpy::dtype_text(array));
  }
  if (out.info.ndim != 1) {
    throw_new(PyExc_ValueError, std::string(name) + " must be one-dimensional, not " +
                                    std::to_string(out.info.ndim) + "-dimensional");
  }
  if (!out.info.native_order) {
    // info is read again from the copy, since the first one still describes the caller's swapped
    // bytes. Kind and dimension were checked before, so a refused array is never copied.
    out.swapped = numpy::native_order_copy(array);
    out.info = numpy::info(out.swapped.get());
  }
  return out;
}

// Elements [begin, end) as size_t (a negative one becomes huge, past any buffer).
template <class T>
void copy_as_positions(const numpy::ArrayInfo& info, std::size_t begin, std::size_t end,
                       std::size_t* out) {
  for (std::size_t i = begin; i < end; ++i) {
    T value;
    // The index is made signed before the multiplication because a stride may be negative, and
    // memcpy is used because an element need not be aligned for T.
    std::memcpy(&value, info.data + static_cast<std::ptrdiff_t>(i) * info.stride, sizeof value);
    out[i] = static_cast<std::size_t>(value);
  }
}

void copy_positions(const IntegerArray& array, std::size_t begin, std::size_t end,
                    std::size_t* out) {
  const bool s = array.is_signed();
  // Signedness matters when widening: an int8 of -1 becomes the largest size_t, while the same
  // byte as uint8 becomes 255. Kind was checked to be an integer, and widths other than 1, 2 and 4
  // are read as 8 bytes.
  switch (array.info.item_size) {
    case 1:
      return s ? copy_as_positions<std::int8_t>(array.info, begin, end, out)
               : copy_as_positions<std::uint8_t>(array.info, begin, end, out);
    case 2:
      return s ? copy_as_positions<std::int16_t>(array.info, begin, end, out)
               : copy_as_positions<std::uint16_t>(array.info, begin, end, out);
    case 4:
      return s ? copy_as_positions<std::int32_t>(array.info, begin, end, out)
               : copy_as_positions<std::uint32_t>(array.info, begin, end, out);
    default:
      return s ? copy_as_positions<std::int64_t>(array.info, begin, end, out)
               : copy_as_positions<std::uint64_t>(array.info, begin, end, out);
  }
}

// A position as its array held it.
std::string shown(std::size_t position, bool is_signed) {
  // Undoes the widening for messages: -1 was stored as 2**64 - 1, and the cast back to int64
  // prints -1 again.
  return is_signed ? std::to_string(static_cast<std::int64_t>(position))
                   : std::to_string(position);
}

void lower_to(std::atomic<std::size_t>& slot, std::size_t index) {
  std::size_t seen = slot.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends either when index is stored or when another
  // task has already stored one as low.
  while (index < seen && !slot.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
  }
}

}  // namespace

RangeBounds read_ranges(PyObject* starts_object, PyObject* ends_object, std::size_t value_count) {
  // With empty side blocks no range is ever aside, so value_count is the limit for all.
  return read_ranges(starts_object, ends_object, value_count, {}, {}, 0);
}

RangeBounds read_ranges(PyObject* starts_object, PyObject* ends_object, std::size_t value_count,
                        std::span<const std::size_t> side_from,
                        std::span<const std::size_t> side_to, std::size_t side_count) {
  const IntegerArray starts = integer_array(starts_object, "starts");
  const IntegerArray ends = integer_array(ends_object, "ends");
  const std::size_t n = starts.info.size;
  if (ends.info.size != n) {
    throw_new(PyExc_ValueError, "starts and ends must have one length, not " + std::to_string(n) +
                                    " and " + std::to_string(ends.info.size));
  }
  RangeBounds out;
  // Frozen int64 elements are read as the size_t positions they are (a negative one is huge).
  const auto* frozen_from =
      reinterpret_cast<const std::size_t*>(numpy::frozen_int64(starts_object));
  const auto* frozen_to = reinterpret_cast<const std::size_t*>(numpy::frozen_int64(ends_object));
  // Both arrays are read in place or both are copied; one frozen array alone is not enough.
  const bool in_place = frozen_from != nullptr && frozen_to != nullptr;
  if (!in_place) {
    out.starts_copy = columnar::HugeBlock<std::size_t>(n);
    out.ends_copy = columnar::HugeBlock<std::size_t>(n);
  }
  const std::size_t* const from = in_place ? frozen_from : out.starts_copy.get();
  const std::size_t* const to = in_place ? frozen_to : out.ends_copy.get();
  out.starts = {from, n};
  out.ends = {to, n};
  std::atomic<std::size_t> first_bad{kNone};
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  extractor::pool::run_indexed(blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    if (!in_place) {
      // The whole block is copied before any range in it is checked, so the elements of a bad
      // range are there for the message.
      copy_positions(starts, begin, end, out.starts_copy.get());
      copy_positions(ends, begin, end, out.ends_copy.get());
    }
    // Negative positions are huge here, past value_count. The block of the second buffer that
    // holds range i or follows it is side_from[k].
    auto k = static_cast<std::size_t>(std::upper_bound(side_to.begin(), side_to.end(), begin) -
                                      side_to.begin());
    // Both positions only move up, so k never steps back. With side blocks [2, 5) and [10, 12),
    // range 4 has k = 0 and is aside; range 5 moves k to 1, where 10 > 5, so it is not.
    for (std::size_t i = begin; i < end; ++i) {
      while (k < side_to.size() && side_to[k] <= i) ++k;
      const bool aside = k < side_to.size() && side_from[k] <= i;
      // Together the two tests give from <= to <= limit, so from needs no limit test of its own.
      // An empty range, even one at the very end of the buffer, passes.
      if (to[i] > (aside ? side_count : value_count) || from[i] > to[i]) {
        lower_to(first_bad, i);
        // Later ranges of this block cannot be the first bad one; other blocks still run, as one
        // of them may hold a lower index.
        return;
      }
    }
  }, 2 * n);

  const std::size_t bad = first_bad.load();
  if (bad == kNone) return out;
  const bool start_negative = starts.is_signed() && static_cast<std::int64_t>(from[bad]) < 0;
  const bool end_negative = ends.is_signed() && static_cast<std::int64_t>(to[bad]) < 0;
  const std::string range = "range " + std::to_string(bad) + " (starts[" + std::to_string(bad) +
                            "] = " + shown(from[bad], starts.is_signed()) + ", ends[" +
                            std::to_string(bad) + "] = " + shown(to[bad], ends.is_signed()) + ")";
  if (start_negative || end_negative) {
    throw_new(PyExc_ValueError, range + " starts before values; positions are 0 or more");
  }
  // A range that failed with from <= to can only have passed its limit. Which limit that was is
  // worked out again here, as the tasks keep nothing but the index.
  if (from[bad] <= to[bad]) {
    const auto k = static_cast<std::size_t>(std::upper_bound(side_to.begin(), side_to.end(), bad) -
                                            side_to.begin());
    const bool aside = k < side_to.size() && side_from[k] <= bad;
    throw_new(PyExc_ValueError, range + " leaves " + (aside ? "the aside values" : "values") +
                                    ", whose length is " +
                                    std::to_string(aside ? side_count : value_count));
  }
  throw_new(PyExc_ValueError, range + " ends before it starts");
}

}  // namespace frames_pybind

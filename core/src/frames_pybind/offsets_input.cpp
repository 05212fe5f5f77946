// offsets_input.cpp: any integer dtype, signed or not, of any width, byte order and stride.
#include "frames_pybind/offsets_input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "extractor/thread_pool.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"
#include "movra_pybind/text.hpp"

namespace frames_pybind {
namespace {

using movra_pybind::throw_new;

template <class T>
T element(const unsigned char* data, std::ptrdiff_t stride, std::size_t i) {
  T value;
  std::memcpy(&value, data + static_cast<std::ptrdiff_t>(i) * stride, sizeof value);
  return value;
}

// Offsets are read and checked in blocks of this many, each a task of the pool.
constexpr std::size_t kBlock = std::size_t{1} << 16;
constexpr std::size_t kNoFall = std::numeric_limits<std::size_t>::max();

// Signed offsets are checked as signed, so that -1 is not read as a huge position.
//
// Each block copies its positions and finds the first fall inside it; the falls across the
// blocks' boundaries are found from the copies afterwards, and the first fall of all is the one
// reported. Every element is read once, so the positions checked are the ones used, even while
// another thread writes the array.
template <class T>
Positions checked(const numpy::ArrayInfo& info, std::size_t value_count) {
  const std::size_t n = info.size;
  Positions positions{columnar::HugeBlock<std::size_t>(n)};
  std::size_t* const out = positions.at.get();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::size_t> first_fall(blocks, kNoFall);
  extractor::pool::run_indexed(
      blocks,
      [&](std::size_t b) {
        const std::size_t begin = b * kBlock;
        const std::size_t end = std::min(n, begin + kBlock);
        T previous = element<T>(info.data, info.stride, begin);
        out[begin] = static_cast<std::size_t>(previous);
        for (std::size_t i = begin + 1; i < end; ++i) {
          const T at = element<T>(info.data, info.stride, i);
          out[i] = static_cast<std::size_t>(at);
          if (at < previous) {
            first_fall[b] = i;  // a later position of the block cannot be the first fall
            return;
          }
          previous = at;
        }
      },
      n);

  const auto value = [&](std::size_t i) { return static_cast<T>(out[i]); };
  if constexpr (std::is_signed_v<T>) {
    if (value(0) < 0) {
      throw_new(PyExc_ValueError,
                "offsets must start at 0 or more, not " + std::to_string(value(0)));
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t begin = b * kBlock;
    const std::size_t fall = b > 0 && value(begin) < value(begin - 1) ? begin : first_fall[b];
    if (fall == kNoFall) continue;
    throw_new(PyExc_ValueError, "offsets must not fall, but offsets[" + std::to_string(fall - 1) +
                                    "] = " + std::to_string(value(fall - 1)) + " > offsets[" +
                                    std::to_string(fall) + "] = " + std::to_string(value(fall)));
  }
  if (out[n - 1] > value_count) {
    throw_new(PyExc_ValueError,
              "offsets must end at most at len(values) = " + std::to_string(value_count) +
                  ", not " + std::to_string(out[n - 1]));
  }
  return positions;
}

}  // namespace

Positions read_offsets(PyObject* offsets, std::size_t value_count) {
  if (!numpy::is_array(offsets)) {
    throw_new(PyExc_TypeError, "offsets must be a NumPy array of integers, not " +
                                   std::string(Py_TYPE(offsets)->tp_name));
  }
  numpy::ArrayInfo info = numpy::info(offsets);
  if (info.kind != numpy::Kind::kSigned && info.kind != numpy::Kind::kUnsigned) {
    throw_new(PyExc_TypeError,
              "offsets must hold integers, not " + numpy::dtype_text(offsets));
  }
  if (info.ndim != 1) {
    throw_new(PyExc_ValueError, "offsets must be one-dimensional, not " +
                                   std::to_string(info.ndim) + "-dimensional");
  }
  if (info.size == 0) throw_new(PyExc_ValueError, "offsets must hold at least one position");
  movra_pybind::PyRef swapped;
  if (!info.native_order) {
    swapped = numpy::native_order_copy(offsets);
    info = numpy::info(swapped.get());
  }
  const bool is_signed = info.kind == numpy::Kind::kSigned;
  switch (info.item_size) {
    case 1:
      return is_signed ? checked<std::int8_t>(info, value_count)
                       : checked<std::uint8_t>(info, value_count);
    case 2:
      return is_signed ? checked<std::int16_t>(info, value_count)
                       : checked<std::uint16_t>(info, value_count);
    case 4:
      return is_signed ? checked<std::int32_t>(info, value_count)
                       : checked<std::uint32_t>(info, value_count);
    default:
      return is_signed ? checked<std::int64_t>(info, value_count)
                       : checked<std::uint64_t>(info, value_count);
  }
}

}  // namespace frames_pybind

// offsets_input.cpp: any integer dtype, signed or not, of any width, byte order and stride.
#include "frames_pybind/offsets_input.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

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

// Signed offsets are checked as signed, so that -1 is not read as a huge position.
template <class T>
columnar::HugeVector<std::size_t> checked(const numpy::ArrayInfo& info, std::size_t value_count) {
  columnar::HugeVector<std::size_t> positions(info.size);
  T previous = 0;
  for (std::size_t i = 0; i < info.size; ++i) {
    const T at = element<T>(info.data, info.stride, i);
    if constexpr (std::is_signed_v<T>) {
      if (i == 0 && at < 0) {
        throw_new(PyExc_ValueError, "offsets must start at 0 or more, not " + std::to_string(at));
      }
    }
    if (i > 0 && at < previous) {
      throw_new(PyExc_ValueError, "offsets must not fall, but offsets[" + std::to_string(i - 1) +
                                      "] = " + std::to_string(previous) + " > offsets[" +
                                      std::to_string(i) + "] = " + std::to_string(at));
    }
    positions[i] = static_cast<std::size_t>(at);
    previous = at;
  }
  if (positions.back() > value_count) {
    throw_new(PyExc_ValueError, "offsets must end at most at len(values) = " +
                                    std::to_string(value_count) + ", not " +
                                    std::to_string(positions.back()));
  }
  return positions;
}

}  // namespace

columnar::HugeVector<std::size_t> read_offsets(PyObject* offsets, std::size_t value_count) {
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

// category_entry.cpp: the numbers (and missing mask) checked, the categories present found and
// the rows coded detached from the interpreter, the categories' values read through Arrow.
#include "frames_pybind/category_entry.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "columnar/arrow_batches.hpp"
#include "columnar/category_codes.hpp"
#include "columnar/key_ranks.hpp"
#include "frames_pybind/arrow_capsules.hpp"
#include "frames_pybind/arrow_codes.hpp"
#include "frames_pybind/column_input.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using columnar::arrow::ArrowError;
using columnar::arrow::ArrowView;
using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

// Three module functions check a categorical column's numbers and category values and turn them
// into ranks and row codes. Each one runs inside entry_boundary, reads its arguments while
// attached, computes in run_detached on plain memory and builds Python results only once attached
// again. A caller runs present_categories first, then hands its places, the same numbers and the
// values in the order of places to category_codes; keys_ascend needs the values alone. Nothing is
// kept between calls, so numbers altered between the two show up as changed_row. The constant
// tells read_column to accept whatever length it finds.
constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// The physical numbers and, unless None, the mask of missing rows, of one length.
struct Numbers {
  // Holds a reference to its array, so the data pointer stays valid while the thread is detached;
  // a Numbers must therefore outlive the run_detached call that reads it.
  ColumnInput numbers;
  std::optional<ColumnInput> missing;
  // A null pointer stands for "no mask", which is how the native calls learn that no row was
  // marked missing.
  const std::uint8_t* missing_bytes() const { return missing ? missing->column.data : nullptr; }
};

Numbers read_numbers(PyObject* numbers_object, PyObject* missing_object) {
  Numbers out{read_column(numbers_object, Accepts::kIntegers, "numbers", kAnyLength), std::nullopt};
  if (missing_object != Py_None) {
    out.missing = read_column(missing_object, Accepts::kBytes, "missing", out.numbers.size);
    // Only the data pointer is passed on, without a stride, so a mask such as m[::2] (stride 2)
    // would be read at the wrong bytes; read_column itself lets strided arrays through.
    if (out.missing->column.stride != 1) throw_new(PyExc_ValueError, "missing must be contiguous");
  }
  return out;
}

PyObject* present_categories(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"numbers", "missing", nullptr};
    PyObject* numbers_object = nullptr;
    PyObject* missing_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:present_categories",
                                     const_cast<char**>(keywords), &numbers_object,
                                     &missing_object)) {
      movra_pybind::throw_pending();
    }
    const Numbers in = read_numbers(numbers_object, missing_object);
    // The body may use only what was read beforehand: no Python object can be touched in here
    // except through `interrupted`, which attaches briefly to run signal handlers.
    std::optional<columnar::PresentCategories> found = run_detached([&](auto interrupted) {
      return columnar::present_categories(in.numbers.column, in.missing_bytes(), in.numbers.size,
                                          interrupted);
    });
    if (!found) return PyRef::borrow(Py_None);
    PyRef places = numpy::adopt_uint32(std::move(found->places));
    PyRef rows = numpy::adopt_int64(std::move(found->rows));
    // "O" takes references of its own, so both PyRefs can still drop theirs on return; check turns
    // a failed build into the pending Python exception.
    return check(Py_BuildValue("(OO)", places.get(), rows.get()));
  });
}

// The chunks of the first field of an Arrow object, which must hold strings or binaries.
std::vector<ArrowView> value_chunks(PyObject* source, columnar::arrow::Batches& batches) {
  std::vector<std::vector<ArrowView>> views;
  try {
    // Stored in the caller's object, not in a local, because the views returned below point into
    // the memory these batches own.
    batches = import_arrow(source);
    std::vector<bool> wanted(columnar::arrow::field_names(batches).size(), false);
    if (wanted.empty()) throw_new(PyExc_ValueError, "values must have one column");
    // Only the first field is asked for; further columns of the Arrow object are ignored, not
    // rejected.
    wanted[0] = true;
    views = columnar::arrow::field_views(batches, wanted);
  } catch (const ArrowError& error) {
    throw_new(error.kind() == ArrowError::Kind::kUnsupported ? PyExc_TypeError : PyExc_ValueError,
              error.what());
  }
  for (const ArrowView& chunk : views[0]) {
    // Tested chunk by chunk, and before anything is described as byte strings. A
    // dictionary-encoded chunk is refused even when its dictionary holds strings.
    if (chunk.dictionary || !byte_strings(chunk))
      throw_new(PyExc_TypeError, "values must hold strings or binaries");
  }
  // The move is needed: views[0] is an element, not a local variable, so a plain return would copy
  // the vector.
  return std::move(views[0]);
}

// The values of the categories read for key_ranks: the chunks of value_chunks described (they
// point into the views and the batches, kept with them) and their element count.
struct CategoryValues {
  // Declared first and so destroyed last, after the views and chunks that point into it.
  columnar::arrow::Batches batches;
  std::vector<ArrowView> views;
  std::vector<columnar::ByteStringChunk> chunks;
  std::size_t count = 0;
};

// Fills `out` in place and expects it fresh, since it appends and adds: chunks of 3 and 2 elements
// give two descriptions and a count of 5.
void read_values(PyObject* values_object, CategoryValues& out) {
  out.views = value_chunks(values_object, out.batches);
  for (const ArrowView& chunk : out.views) {
    out.chunks.push_back(byte_chunk(chunk));
    out.count += chunk.length;
  }
}

// Goes from number to place to rank. With numbers 5, 2, 5, places maps 2 to 0 and 5 to 1; values
// "b", "a" then get ranks 1, 0, and the rows get codes 0, 1, 0.
PyObject* category_codes(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"numbers", "missing", "places", "values", nullptr};
    PyObject* numbers_object = nullptr;
    PyObject* missing_object = Py_None;
    PyObject* places_object = nullptr;
    PyObject* values_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:category_codes",
                                     const_cast<char**>(keywords), &numbers_object, &missing_object,
                                     &places_object, &values_object)) {
      movra_pybind::throw_pending();
    }
    const Numbers in = read_numbers(numbers_object, missing_object);
    const ColumnInput places = read_column(places_object, Accepts::kIntegers, "places", kAnyLength);
    // The table is read below as a plain uint32 pointer, so both the element type and the spacing
    // must match exactly; a strided slice or an int64 array is refused here.
    if (places.column.type != columnar::ElementType::kUInt32 ||
        places.column.stride != sizeof(std::uint32_t)) {
      throw_new(PyExc_TypeError, "places must be a contiguous uint32 array");
    }
    CategoryValues values;
    read_values(values_object, values);
    const std::vector<columnar::ByteStringChunk>& described = values.chunks;
    const std::size_t present = values.count;
    const auto* place_numbers = reinterpret_cast<const std::uint32_t*>(places.column.data);
    // One rank for each value but one code for each row: the two blocks differ in length and are
    // allocated before detaching.
    columnar::HugeBlock<std::uint32_t> ranks(present);
    columnar::HugeBlock<std::uint32_t> codes(in.numbers.size);
    std::optional<columnar::CategoryCodes> outcome = run_detached([&](auto interrupted) {
      // Both returns of the lambda give this same variable, because a lambda with a deduced return
      // type cannot return std::nullopt in one place and an optional in another.
      std::optional<columnar::CategoryCodes> coded;
      const std::optional<std::size_t> distinct =
          columnar::key_ranks(described, ranks.get(), interrupted);
      if (!distinct) return coded;
      coded = columnar::category_codes(in.numbers.column, in.missing_bytes(), in.numbers.size,
                                       place_numbers, places.size, ranks.get(), present, *distinct,
                                       codes.get(), interrupted);
      return coded;
    });
    if (!outcome) return PyRef::borrow(Py_None);  // a category without a value
    // Tested before the codes are adopted, so an array from a run that met an unknown number is
    // not handed to Python.
    if (outcome->changed_row) {
      throw_new(PyExc_RuntimeError,
                "numbers[" + std::to_string(*outcome->changed_row) +
                    "] names no category present: the numbers changed since their categories "
                    "were found (another thread wrote to them), or places are not theirs");
    }
    PyRef code_array = numpy::adopt_uint32(std::move(codes));
    PyRef rank_array = numpy::adopt_uint32(std::move(ranks));
    // "n" reads a Py_ssize_t from the variable arguments, where no conversion takes place, hence
    // the explicit cast.
    return check(Py_BuildValue("(OnO)", code_array.get(), static_cast<Py_ssize_t>(outcome->groups),
                               rank_array.get()));
  });
}

// Registered with METH_O, so the single argument arrives directly and needs no parsing.
PyObject* keys_ascend(PyObject* /*module*/, PyObject* values_object) {
  return entry_boundary([&] {
    CategoryValues values;
    read_values(values_object, values);
    const bool ascend = run_detached(
        [&](auto interrupted) { return columnar::keys_ascend(values.chunks, interrupted); });
    return PyRef::borrow(ascend ? Py_True : Py_False);
  });
}

}  // namespace

// The text up to "--" and the blank line is the signature the interpreter exposes as
// __text_signature__; the rest becomes __doc__.
PyMethodDef keys_ascend_def = {
    "keys_ascend",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keys_ascend)),
    METH_O,
    "keys_ascend(values)\n--\n\n"
    "Whether the strings or binaries of the first column of an Arrow object are distinct and in "
    "ascending byte-wise order (the order of category_codes); False where one is null.",
};

// The casts hide the three-parameter signature from the compiler, so the flags must agree with it:
// METH_KEYWORDS is what makes the interpreter pass kwargs.
PyMethodDef present_categories_def = {
    "present_categories",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&present_categories)),
    METH_VARARGS | METH_KEYWORDS,
    "present_categories(numbers, missing=None)\n--\n\n"
    "The categories the rows of a categorical column use, from its physical numbers (rows "
    "marked in `missing` left out): (places, rows), places a uint32 table over 0..the largest "
    "number giving each number's place among those present (ascending; 2**32-1 for an absent "
    "one), rows one row holding each present number; None where no row holds a number or the "
    "numbers span far more than the rows.",
};

PyMethodDef category_codes_def = {
    "category_codes",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&category_codes)),
    METH_VARARGS | METH_KEYWORDS,
    "category_codes(numbers, missing, places, values)\n--\n\n"
    "Codes of the rows of a categorical column in ascending byte-wise order of their categories' "
    "values: (codes (uint32), groups, ranks), missing rows last, ranks (uint32) the code of each "
    "value. `places` is what present_categories gave for the numbers, `values` an Arrow object "
    "whose first column holds the value of each present category in the order of places. None "
    "where a value is null.",
};

}  // namespace frames_pybind

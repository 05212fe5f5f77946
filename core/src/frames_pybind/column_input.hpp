// column_input.hpp: one-dimensional NumPy arrays of numbers as columns for the native engine.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "columnar/typed_column.hpp"
#include "movra_pybind/py_ref.hpp"

namespace frames_pybind {

// Which element types a column may have.
enum class Accepts { kIntegers, kReals, kIntOrFloat64, kBytes };

// An accepted array, referenced for the call (swapped to native byte order where needed).
struct ColumnInput {
  movra_pybind::PyRef array;
  columnar::Column column;
  std::size_t size = 0;
};

// `what` names the argument in messages ("codes", "column 'value'"); `rows` is the length it
// must have (or SIZE_MAX: any).
ColumnInput read_column(PyObject* object, Accepts accepts, const std::string& what,
                        std::size_t rows);

// A column given as a list of arrays one after another (the chunks of an Arrow column, read
// where they lie): each chunk referenced for the call, chunk k holding rows starts[k] ..
// starts[k + 1] - 1 of `rows` in all.
struct ChunkedInput {
  std::vector<ColumnInput> chunks;
  std::vector<columnar::Column> columns;
  std::vector<std::size_t> starts;
  std::size_t rows = 0;

  // The chunk that holds `row` (below `rows`) and the row's place in it.
  std::pair<const ColumnInput*, std::size_t> locate(std::size_t row) const;
};

// The chunks of the list `object` (read once: the list is copied first), which must hold `rows`
// rows in all (or SIZE_MAX: any); `what` as for read_column.
ChunkedInput read_chunks(PyObject* object, Accepts accepts, const std::string& what,
                         std::size_t rows);

// The TypeError for element `row` of a value column (`what` names it) that float64 would round.
[[noreturn]] void raise_inexact_value(const ColumnInput& values, std::size_t row,
                                      const std::string& what);

}  // namespace frames_pybind

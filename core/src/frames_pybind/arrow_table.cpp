// arrow_table.cpp: the columns of a result copied from NumPy arrays into buffers of their own, and
// the Python type whose capsules hand them out; the buffers live as long as the object or any
// structure exported from it, whichever is last.
#include "frames_pybind/arrow_table.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "columnar/arrow_export.hpp"
#include "columnar/arrow_view.hpp"
#include "columnar/repeated_bytes.hpp"
#include "frames_pybind/detached_thread.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using columnar::arrow::ArrowError;
using columnar::arrow::ExportColumn;
using columnar::arrow::ExportTable;
using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

// A capsule keeps the pointer to its name, not a copy, so the names must outlive every capsule;
// string literals do. Consumers compare the text, which the Arrow PyCapsule protocol fixes.
constexpr const char* kStreamName = "arrow_array_stream";
constexpr const char* kSchemaName = "arrow_schema";

// Null until add_arrow_table_type has run, which must happen before the first call of arrow_table,
// since that allocates its object from this type.
PyTypeObject* table_type = nullptr;  // one interpreter only, as the module declares

// The shared_ptr sits behind a plain pointer because PyObject_New allocates raw memory and runs no
// C++ constructor. A pointer can simply be assigned there, while a shared_ptr member would have to
// be constructed and destroyed by hand.
struct TableObject {
  PyObject_HEAD std::shared_ptr<const ExportTable>* table;
};

// Never returns, so the checks below can treat everything after a failed test as unreachable.
[[noreturn]] void bad_description(const std::string& what) {
  throw_new(PyExc_ValueError, "arrow_table(): " + what);
}

// A one-dimensional C-contiguous array in native order, of `count` elements where given.
numpy::ArrayInfo array_of(PyObject* object, const char* what, std::size_t count = SIZE_MAX) {
  // The type is tested first, because the description read by `info` makes sense only for an
  // array.
  if (!numpy::is_array(object)) bad_description(std::string(what) + " must be a NumPy array");
  const numpy::ArrayInfo info = numpy::info(object);
  if (info.ndim != 1 || !info.contiguous || !info.native_order)
    bad_description(std::string(what) + " must be one-dimensional, contiguous and in native order");
  // SIZE_MAX stands for "any count"; with a real count, a mask too short for its column is refused
  // before anything reads past its end.
  if (count != SIZE_MAX && info.size != count)
    bad_description(std::string(what) + " has " + std::to_string(info.size) + " elements, not " +
                    std::to_string(count));
  return info;
}

// The mask of missing elements (None: none), one byte each.
const std::uint8_t* missing_of(PyObject* object, std::size_t count) {
  // The pointer returned goes into the array's own memory and holds no reference, so it is good
  // only while the column's description keeps the mask alive.
  if (object == Py_None) return nullptr;
  const numpy::ArrayInfo info = array_of(object, "a missing mask", count);
  if (info.kind != numpy::Kind::kBool) bad_description("a missing mask must be of bool");
  return info.data;
}

std::string text_of(PyObject* object, const char* what) {
  Py_ssize_t size = 0;
  // The conversion also gives null, with an exception set, for a str that has no UTF-8 form, such
  // as one with a lone surrogate. That exception is cleared so that the ValueError takes its
  // place.
  const char* text = PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    bad_description(std::string(what) + " must be a str");
  }
  // Built from the size and not up to the first zero byte, so a name with an embedded NUL keeps
  // its full length.
  return {text, static_cast<std::size_t>(size)};
}

// One column from its description: ("fixed", format, numbers, missing), ("bool", values,
// missing), ("bytes", format, int64 offsets, uint8 bytes, missing), ("repeated", format, int64
// offsets, uint8 bytes, int64 counts: element j counts[j] times, block after block) or
// ("dictionary", the indices' description (fixed), the values' description, ordered).
ExportColumn column_of(PyObject* description) {
  // Three items are the fewest a kind needs ("bool"). The test also makes sure that item 0 exists,
  // as PyTuple_GET_ITEM checks no bounds.
  if (!PyTuple_Check(description) || PyTuple_GET_SIZE(description) < 3)
    bad_description("a column is described by a tuple");
  const std::string kind = text_of(PyTuple_GET_ITEM(description, 0), "a column's kind");
  const Py_ssize_t size = PyTuple_GET_SIZE(description);
  auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(description, i); };
  // Each branch tests the kind together with its exact number of items, so the item() calls inside
  // stay within the tuple.
  if (kind == "fixed" && size == 4) {
    const std::string format = text_of(item(1), "a format");
    const columnar::arrow::ArrowType type = columnar::arrow::parse_format(format);
    const numpy::ArrayInfo numbers = array_of(item(2), "numbers");
    // Only the widths are compared, not the kinds of number: int64 values can fill a timestamp
    // format, which is also 8 bytes wide, while float32 values for the 8-byte format 'g' are
    // refused.
    if (type.layout != columnar::arrow::Layout::kFixed || type.width != numbers.item_size)
      bad_description("numbers of " + std::to_string(numbers.item_size) + " bytes for format '" +
                      format + "'");
    const std::uint8_t* missing = missing_of(item(3), numbers.size);
    // A column of a block this module made (the features) is shared, not copied.
    const std::size_t bytes = numbers.size * numbers.item_size;
    std::shared_ptr<const void> block = numpy::shared_block(item(2), numbers.data, bytes);
    // Sharing also asks for an address that is a multiple of 8, the alignment Arrow recommends for
    // buffers. Numbers that start 4 bytes into an aligned block are copied instead.
    if (block && reinterpret_cast<std::uintptr_t>(numbers.data) % 8 == 0) {
      // The column takes over the reference to the block, which keeps `numbers.data` valid after
      // the NumPy array is gone.
      return columnar::arrow::shared_fixed_column(format, std::move(block), numbers.data,
                                                  numbers.size, numbers.item_size, missing);
    }
    return columnar::arrow::fixed_column(format, numbers.data, numbers.size, numbers.item_size,
                                         missing);
  }
  if (kind == "bool" && size == 3) {
    const numpy::ArrayInfo values = array_of(item(1), "booleans");
    // The test is on the size and not the kind, so a uint8 array is taken as well as a bool one.
    if (values.item_size != 1) bad_description("booleans must be of one byte each");
    return columnar::arrow::boolean_column(values.data, values.size,
                                           missing_of(item(2), values.size));
  }
  if (kind == "bytes" && size == 5) {
    const std::string format = text_of(item(1), "a format");
    const numpy::ArrayInfo offsets = array_of(item(2), "offsets");
    const numpy::ArrayInfo data = array_of(item(3), "bytes");
    // An empty offsets array must be refused here, since the subtraction below would wrap around
    // to a huge count. Offsets [0, 3, 5] describe 2 elements, and [0] describes a column of none.
    if (offsets.kind != numpy::Kind::kSigned || offsets.item_size != 8 || offsets.size == 0)
      bad_description("offsets must be int64, one more than the elements");
    if (data.item_size != 1) bad_description("bytes must be of uint8");
    const std::size_t count = offsets.size - 1;
    // Key bytes of the native grouping are shared, not copied.
    return columnar::arrow::bytes_column(
        format, reinterpret_cast<const std::int64_t*>(offsets.data), count, data.data, data.size,
        missing_of(item(4), count), numpy::shared_block(item(3), data.data, data.size));
  }
  if (kind == "repeated" && size == 5) {
    const std::string format = text_of(item(1), "a format");
    const numpy::ArrayInfo offsets = array_of(item(2), "offsets");
    const numpy::ArrayInfo data = array_of(item(3), "bytes");
    const numpy::ArrayInfo counts = array_of(item(4), "counts");
    const bool int64s = offsets.kind == numpy::Kind::kSigned && offsets.item_size == 8 &&
                        counts.kind == numpy::Kind::kSigned && counts.item_size == 8;
    // With offsets [0, 1, 3], bytes "abc" and counts [2, 1], the column reads "a", "a", "bc":
    // three offsets, two counts, three rows. Asking for one offset more than counts also rules out
    // an empty offsets array.
    if (!int64s || offsets.size != counts.size + 1)
      bad_description("offsets and counts must be int64, one more offset than counts");
    if (data.item_size != 1) bad_description("bytes must be of uint8");
    // The format is settled before detaching, while a Python exception can still be raised
    // directly.
    if (format != "u" && format != "U" && format != "z" && format != "Z" && format != "vu" &&
        format != "vz")
      bad_description("repeated strings take format 'u', 'U', 'z', 'Z', 'vu' or 'vz', not '" +
                      format + "'");
    // The description, which arrow_table's own tuple holds, keeps the arrays referenced while
    // detached (NumPy refuses to resize them meanwhile); each element is read once.
    return run_detached([&](auto interrupted) {
      return columnar::arrow::repeated_bytes_column(
          format, {reinterpret_cast<const std::int64_t*>(offsets.data), offsets.size}, data.data,
          data.size, {reinterpret_cast<const std::int64_t*>(counts.data), counts.size},
          interrupted);
    });
  }
  if (kind == "dictionary" && size == 4) {
    // Both parts are full descriptions and go through this same function, so they meet the same
    // checks. The length of the values is not compared with the table's rows; that comparison is
    // made only for the finished column.
    ExportColumn indices = column_of(item(1));
    ExportColumn values = column_of(item(2));
    // The truth test can run Python code and fail, which it reports as -1 with the exception set.
    const int ordered = PyObject_IsTrue(item(3));
    if (ordered < 0) movra_pybind::throw_pending();
    return columnar::arrow::dictionary_column(std::move(indices), std::move(values), ordered != 0);
  }
  // Also reached by a known kind with the wrong number of items, for example "fixed" with three.
  bad_description("unknown column description '" + kind + "'");
}

// Builds the whole table first and makes the Python object last, so a bad name, column or length
// ends the call with nothing half-filled handed out.
PyObject* arrow_table(PyObject* /*module*/, PyObject* args) {
  return entry_boundary([&] {
    PyObject* names = nullptr;
    PyObject* descriptions = nullptr;
    Py_ssize_t rows = 0;
    if (!PyArg_ParseTuple(args, "O!O!n:arrow_table", &PyList_Type, &names, &PyList_Type,
                          &descriptions, &rows))
      movra_pybind::throw_pending();
    // Tuples of our own: a "repeated" column is written detached from the interpreter, while
    // other threads may change the lists.
    const PyRef name_tuple = check(PyList_AsTuple(names));
    const PyRef column_tuple = check(PyList_AsTuple(descriptions));
    // The loop below indexes both tuples with one counter, so their lengths must agree before it
    // starts.
    if (PyTuple_GET_SIZE(name_tuple.get()) != PyTuple_GET_SIZE(column_tuple.get()) || rows < 0)
      bad_description("one name per column, and rows of 0 or more");
    auto table = std::make_shared<ExportTable>();
    table->rows = rows;
    for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(name_tuple.get()); ++c) {
      // The name goes in before its column, so that the length message below can quote it with
      // names.back().
      table->names.push_back(text_of(PyTuple_GET_ITEM(name_tuple.get(), c), "a column name"));
      // Only errors of the Arrow layer are translated here; the ValueErrors of bad_description are
      // Python errors already and pass through.
      try {
        table->columns.push_back(column_of(PyTuple_GET_ITEM(column_tuple.get(), c)));
      } catch (const ArrowError& error) {
        throw_new(PyExc_ValueError, error.what());
      }
      // Every column must have exactly the declared number of rows, as the table is exported as a
      // single batch with one length. A "repeated" column shows its length only now, as the sum of
      // its counts.
      if (table->columns.back().length != rows)
        bad_description("column '" + table->names.back() + "' has " +
                        std::to_string(table->columns.back().length) + " rows, not " +
                        std::to_string(rows));
    }
    // From here on the table is const, since the object and the streams exported from it share it.
    // The unique_ptr frees this share if the allocation below fails.
    auto held = std::make_unique<std::shared_ptr<const ExportTable>>(std::move(table));
    auto* object = PyObject_New(TableObject, table_type);
    if (object == nullptr) movra_pybind::throw_pending();
    // Ownership passes to the object only once it exists; from then on destroy_table deletes the
    // pointer.
    object->table = held.release();
    return PyRef::steal(reinterpret_cast<PyObject*>(object));
  });
}

void destroy_table(PyObject* self) {
  auto* object = reinterpret_cast<TableObject*>(self);
  // This drops the object's share only: a stream exported earlier keeps the table and its buffers
  // alive.
  delete object->table;
  // The type is read before the memory is freed. An instance of a heap type holds a reference to
  // its type, taken by PyObject_New, and it is given back last because dropping it may free the
  // type.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

// A capsule's structure released (unless a consumer moved it out) and freed.
template <class Struct>
void destroy_capsule(PyObject* capsule, const char* name) {
  // A destructor has no caller to report an error to, so a capsule that does not carry the
  // expected name is left alone instead of raising.
  if (!PyCapsule_IsValid(capsule, name)) return;
  auto* value = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  // A consumer that moved the contents out has set `release` to null, and calling it again would
  // release them twice. The structure's own memory still belongs to the capsule, so it is deleted
  // in both cases.
  if (value->release != nullptr) value->release(value);
  delete value;
}

// PyCapsule_New takes a destructor whose only argument is the capsule, so these two functions fix
// the structure type and the name.
void destroy_stream(PyObject* capsule) { destroy_capsule<ArrowArrayStream>(capsule, kStreamName); }
void destroy_schema(PyObject* capsule) { destroy_capsule<ArrowSchema>(capsule, kSchemaName); }

// Hands a filled structure to a new capsule. Until the capsule exists the unique_ptr owns the
// memory, and afterwards `destroy` does, so there is one owner at each point.
template <class Struct>
PyRef capsule_of(std::unique_ptr<Struct> value, const char* name, PyCapsule_Destructor destroy) {
  PyRef capsule = PyRef::steal(PyCapsule_New(value.get(), name, destroy));
  if (!capsule) {
    // Without a capsule the destructor will never run. The unique_ptr frees only the structure
    // itself, so what the structure holds must be released here.
    if (value->release != nullptr) value->release(value.get());
    movra_pybind::throw_pending();
  }
  // This is the unique_ptr's release, which gives up ownership, and not the Arrow callback of the
  // same name. Without it the structure would be deleted on return while the capsule still points
  // at it.
  value.release();
  return capsule;
}

// __arrow_c_stream__(requested_schema=None): the table as a stream of one batch. A requested
// schema is not followed: the protocol lets a producer give its own.
PyObject* table_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_boundary([&] {
    static const char* keywords[] = {"requested_schema", nullptr};
    PyObject* requested = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                     const_cast<char**>(keywords), &requested))
      movra_pybind::throw_pending();
    auto stream = std::make_unique<ArrowArrayStream>();
    // The shared_ptr itself is passed, so the stream can hold its own share of the table and
    // outlive this object. Each call fills a new stream, so one object can be exported repeatedly
    // although a stream is read only once.
    columnar::arrow::export_stream(*reinterpret_cast<TableObject*>(self)->table, stream.get());
    return capsule_of(std::move(stream), kStreamName, destroy_stream);
  });
}

PyObject* table_schema(PyObject* self, PyObject* /*unused*/) {
  return entry_boundary([&] {
    auto schema = std::make_unique<ArrowSchema>();
    // Dereferenced twice, to the table itself: a schema describes types and names and needs no
    // share in the buffers.
    columnar::arrow::export_schema(**reinterpret_cast<TableObject*>(self)->table, schema.get());
    return capsule_of(std::move(schema), kSchemaName, destroy_schema);
  });
}

// The casts only let functions of another signature fit the PyCFunction field. The flags decide
// how the interpreter really calls them, so METH_KEYWORDS must stay with the three-argument
// table_stream and METH_NOARGS with table_schema.
PyMethodDef table_methods[] = {
    {"__arrow_c_stream__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&table_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__(requested_schema=None)\n--\n\n"
     "A capsule of an ArrowArrayStream of the table's one batch."},
    {"__arrow_c_schema__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&table_schema)), METH_NOARGS,
     "__arrow_c_schema__()\n--\n\nA capsule of the table's ArrowSchema (a struct)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&destroy_table)},
    {Py_tp_methods, table_methods},
    {Py_tp_doc, const_cast<char*>("Columns handed out through the Arrow PyCapsule protocol.")},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so objects come only from arrow_table, which sets
// `table` before handing one out. The methods and destroy_table rely on this and dereference the
// pointer without a null test.
PyType_Spec table_spec = {
    "movra_frames._native.ArrowExport",
    sizeof(TableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    table_slots,
};

}  // namespace

void add_arrow_table_type(PyObject* module) {
  PyRef type = check(PyType_FromModuleAndSpec(module, &table_spec, nullptr));
  // PyModule_AddObjectRef takes a reference of its own, so the one released into `table_type`
  // below is separate and keeps the type alive even if the module's attribute is deleted.
  movra_pybind::check_status(PyModule_AddObjectRef(module, "ArrowExport", type.get()));
  table_type = reinterpret_cast<PyTypeObject*>(type.release());  // kept for the module's life
}

// With METH_VARARGS alone the three arguments are positional, and the interpreter refuses keywords
// before arrow_table runs.
PyMethodDef arrow_table_def = {
    "arrow_table",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&arrow_table)),
    METH_VARARGS,
    "arrow_table(names, columns, rows)\n--\n\n"
    "An ArrowExport of the columns described: (\"fixed\", format, numbers, missing), (\"bool\", "
    "values, missing), (\"bytes\", format, int64 offsets, uint8 bytes, missing), (\"repeated\", "
    "format, int64 offsets, uint8 bytes, int64 counts: element j counts[j] times) or "
    "(\"dictionary\", indices, values, ordered); missing is a bool mask or None. The data is "
    "copied.",
};

}  // namespace frames_pybind

// arrow_entry.cpp: reads an Arrow object's batches once, checks the columns asked for (and no
// other), and gives each as (format, dictionary, numbers, missing, codes): its fixed-width
// numbers as the Arrow buffer itself where there is one batch, else as a list of the batches'
// buffers (none copied; booleans one byte each), its missing elements as a mask from the
// validity bitmaps, and for ids of strings, binaries, decimals or dictionaries their native
// codes and keys.
#include "frames_pybind/arrow_entry.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "columnar/arrow_batches.hpp"
#include "frames_pybind/arrow_capsules.hpp"
#include "frames_pybind/arrow_codes.hpp"
#include "frames_pybind/entry_boundary.hpp"
#include "frames_pybind/numpy_arrays.hpp"
#include "movra_pybind/boundary.hpp"
#include "movra_pybind/python_error.hpp"

namespace frames_pybind {
namespace {

using columnar::arrow::ArrowError;
using columnar::arrow::ArrowView;
using columnar::arrow::Batches;
using columnar::arrow::Layout;
using columnar::arrow::Logical;
using movra_pybind::check;
using movra_pybind::PyRef;
using movra_pybind::throw_new;

constexpr const char* kBatchesName = "movra_frames.arrow_batches";

void destroy_batches(PyObject* capsule) {
  delete static_cast<std::shared_ptr<const Batches>*>(PyCapsule_GetPointer(capsule, kBatchesName));
}

// A capsule that keeps the batches (and so every buffer of theirs) alive while it lives.
PyRef batches_owner(const std::shared_ptr<const Batches>& batches) {
  auto* held = new std::shared_ptr<const Batches>(batches);
  PyRef owner = PyRef::steal(PyCapsule_New(held, kBatchesName, destroy_batches));
  if (!owner) {
    delete held;
    movra_pybind::throw_pending();
  }
  return owner;
}

// The numbers of a fixed-width column: the Arrow buffer itself for one chunk, and for several a
// list of their buffers, not joined (the grouping reads them where they lie); empty chunks are
// left out. The arrays keep the batches alive through `owner`, made on first use.
PyRef numbers_of(const std::vector<ArrowView>& chunks, const columnar::arrow::ArrowType& type,
                 const std::shared_ptr<const Batches>& batches, PyRef& owner) {
  const auto view_of = [&](const ArrowView& chunk) {
    if (!owner) owner = batches_owner(batches);
    return numpy::read_only_view(columnar::arrow::fixed_data(chunk), chunk.length, type.element,
                                 type.width, owner.get());
  };
  std::vector<const ArrowView*> filled;
  for (const ArrowView& chunk : chunks) {
    if (chunk.length != 0) filled.push_back(&chunk);
  }
  if (filled.empty()) return numpy::new_of_type(0, type.element);
  if (filled.size() == 1) return view_of(*filled[0]);
  PyRef parts = check(PyList_New(0));
  for (const ArrowView* chunk : filled) {
    PyRef part = view_of(*chunk);
    movra_pybind::check_status(PyList_Append(parts.get(), part.get()));
  }
  return parts;
}

// The booleans of the chunks, one byte (0 or 1) each.
PyRef booleans_of(const std::vector<ArrowView>& chunks) {
  std::size_t total = 0;
  for (const ArrowView& chunk : chunks) total += chunk.length;
  PyRef values = numpy::new_of_type(total, columnar::ElementType::kUInt8);
  auto* out = static_cast<std::uint8_t*>(numpy::data_of(values.get()));
  for (const ArrowView& chunk : chunks) {
    for (std::size_t i = 0; i < chunk.length; ++i) {
      const std::size_t bit = chunk.offset + i;
      *out++ = static_cast<std::uint8_t>((chunk.values[bit >> 3] >> (bit & 7)) & 1u);
    }
  }
  return values;
}

// None for a column that is not dictionary-encoded, else (the values' format, whether the
// dictionary is ordered).
PyRef dictionary_of(const ArrowSchema& field) {
  if (field.dictionary == nullptr) return PyRef::borrow(Py_None);
  const bool ordered = (field.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0;
  const char* format = field.dictionary->format != nullptr ? field.dictionary->format : "";
  return check(Py_BuildValue("(sO)", format, ordered ? Py_True : Py_False));
}

// A mask of the missing elements across the chunks, or None where none is missing.
PyRef missing_of(const std::vector<ArrowView>& chunks) {
  std::size_t missing = 0;
  std::size_t total = 0;
  for (const ArrowView& chunk : chunks) {
    missing += columnar::arrow::count_missing(chunk);
    total += chunk.length;
  }
  if (missing == 0) return PyRef::borrow(Py_None);
  PyRef mask = numpy::new_bool(total);
  auto* out = static_cast<std::uint8_t*>(numpy::data_of(mask.get()));
  for (const ArrowView& chunk : chunks) {
    columnar::arrow::write_missing(chunk, out);
    out += chunk.length;
  }
  return mask;
}

// The items of a list of str as UTF-8 (and, with `items`, references to them).
std::vector<std::string> utf8_names(PyObject* list, std::vector<PyRef>* items) {
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      throw_new(PyExc_TypeError, "read_arrow() takes lists of str column names");
    }
    names.emplace_back(text, static_cast<std::size_t>(size));
    if (items != nullptr) items->push_back(PyRef::borrow(item));
  }
  return names;
}

[[noreturn]] void raise_arrow_error(const ArrowError& error) {
  throw_new(error.kind() == ArrowError::Kind::kUnsupported ? PyExc_TypeError : PyExc_ValueError,
            error.what());
}

PyObject* read_arrow(PyObject* /*module*/, PyObject* args) {
  return entry_boundary([&] {
    PyObject* source = nullptr;
    PyObject* wanted = nullptr;
    PyObject* coded = nullptr;
    if (!PyArg_ParseTuple(args, "OO!O!:read_arrow", &source, &PyList_Type, &wanted, &PyList_Type,
                          &coded))
      movra_pybind::throw_pending();
    // The names asked for (and those to code), as UTF-8, read before any Arrow callback runs.
    std::vector<PyRef> keys;
    const std::vector<std::string> names = utf8_names(wanted, &keys);
    const std::vector<std::string> coded_names = utf8_names(coded, nullptr);
    std::shared_ptr<const Batches> batches;
    std::vector<std::string> fields;
    std::vector<std::vector<ArrowView>> views;
    try {
      batches = std::make_shared<const Batches>(import_arrow(source));
      fields = columnar::arrow::field_names(*batches);
      // Only the fields asked for are checked and read (the first of a name, as below).
      std::vector<bool> asked(fields.size(), false);
      for (const std::string& name : names) {
        const auto found = std::find(fields.begin(), fields.end(), name);
        if (found != fields.end()) asked[static_cast<std::size_t>(found - fields.begin())] = true;
      }
      views = columnar::arrow::field_views(*batches, asked);
    } catch (const ArrowError& error) {
      raise_arrow_error(error);
    }
    PyRef field_list = check(PyList_New(0));
    for (const std::string& field : fields) {
      PyRef text = check(PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()),
                                              "surrogateescape"));
      movra_pybind::check_status(PyList_Append(field_list.get(), text.get()));
    }
    PyRef columns = check(PyDict_New());
    PyRef owner;
    for (std::size_t k = 0; k < names.size(); ++k) {
      std::size_t f = 0;
      while (f < fields.size() && fields[f] != names[k]) ++f;
      if (f == fields.size()) continue;  // the caller says which are missing
      const columnar::arrow::ArrowType type =
          columnar::arrow::parse_format(batches->schema->children[f]->format);
      const bool dictionary = batches->schema->children[f]->dictionary != nullptr;
      const std::vector<ArrowView>& chunks = views[f];
      PyRef numbers = PyRef::borrow(Py_None);
      PyRef missing = PyRef::borrow(Py_None);
      // Numbers of fixed width (fixed_size_binary and decimal ids are byte strings, coded below).
      const bool bytes = type.logical == Logical::kBinary || type.logical == Logical::kDecimal;
      if (type.layout == Layout::kFixed && !bytes && !dictionary)
        numbers = numbers_of(chunks, type, batches, owner);
      if (type.layout == Layout::kBoolean && !dictionary) numbers = booleans_of(chunks);
      if (type.layout != Layout::kOther) missing = missing_of(chunks);
      const bool to_code =
          std::find(coded_names.begin(), coded_names.end(), names[k]) != coded_names.end();
      PyRef codes = to_code ? arrow_codes(chunks) : PyRef::borrow(Py_None);
      PyRef dictionary_info = dictionary_of(*batches->schema->children[f]);
      PyRef entry = check(Py_BuildValue("(sOOOO)", type.format.c_str(), dictionary_info.get(),
                                        numbers.get(), missing.get(), codes.get()));
      movra_pybind::check_status(PyDict_SetItem(columns.get(), keys[k].get(), entry.get()));
    }
    return check(Py_BuildValue("(OO)", field_list.get(), columns.get()));
  });
}

}  // namespace

PyMethodDef read_arrow_def = {
    "read_arrow",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_arrow)),
    METH_VARARGS,
    "read_arrow(source, names, coded)\n--\n\n"
    "Reads the Arrow data of `source` once: (its field names, {name: (format, dictionary "
    "(None, or the values' format and whether it is ordered), numbers (an array, or a list of "
    "one a chunk) or None, missing mask or None, codes or None)} for the names asked for that it "
    "has; codes for those in `coded` that hold strings, binaries (fixed-size ones too), decimals "
    "(in byte order) or dictionaries of strings, binaries or integers).",
};

}  // namespace frames_pybind

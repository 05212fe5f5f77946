// cast_failure.cpp: cast-failure messages, from the offending type's qualified name.
#include "movra_pybind/cast_failure.hpp"

#include <string>

#include "movra_pybind/once_cell.hpp"
#include "movra_pybind/py_ref.hpp"
#include "movra_pybind/python_error.hpp"
#include "movra_pybind/text.hpp"
#include "runtime/internal_failure.hpp"

namespace movra_pybind {
namespace {

OnceCell sequence_type("collections.abc.Sequence");

// collections.abc.Sequence, which the "Sequence" target stands for; fetched on the first message
// that names it. Not having it is an internal failure, not a TypeError.
void ensure_sequence_type() {
  sequence_type.get_or_init([] {
    PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
    PyRef type = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "Sequence")) : PyRef();
    if (!type || !PyType_Check(type.get())) {
      PyErr_Clear();
      runtime::raise_failure("failed to fetch collections.abc.Sequence as a type");
    }
    return type;
  });
}

const char* target_name(CastTarget target) {
  switch (target) {
    case CastTarget::kSequence:
      return "Sequence";
    case CastTarget::kDict:
      return "dict";
    case CastTarget::kStr:
      return "str";
    case CastTarget::kNdarray:
      return "ndarray";
  }
  return "?";
}

// The type's __qualname__ in UTF-8, with replacement characters where it has no UTF-8 form.
std::string qualified_name(PyTypeObject* type) {
  PyRef name = PyRef::steal(PyType_GetQualName(type));
  std::optional<std::string> text = name ? utf8_text(name.get()) : std::nullopt;
  if (!name) PyErr_Clear();
  return text ? *std::move(text) : "<failed to extract type name>";
}

}  // namespace

void throw_cast_failure(PyObject* object, CastTarget target) {
  if (target == CastTarget::kSequence) ensure_sequence_type();
  std::string message = "'";
  message += qualified_name(Py_TYPE(object));
  message += "' object cannot be cast as '";
  message += target_name(target);
  message += "'";
  throw_new(PyExc_TypeError, message);
}

}  // namespace movra_pybind

#include "common/pyutil.hpp"

namespace corvel {

py::object try_import(const char* name) {
    PyObject* mod = PyImport_ImportModule(name);
    if (mod != nullptr) return py::reinterpret_steal<py::object>(mod);
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return py::none();
    }
    throw py::error_already_set();
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

void raise_from(py::handle exc_type, const std::string& message, py::handle cause) {
    raise_from(exc_type, py::str(message), cause);
}

void raise_from(py::handle exc_type, py::handle message, py::handle cause) {
    py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
    if (cause && !cause.is_none()) {
        // PyException_SetCause steals a reference and also sets __suppress_context__.
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string& message) { raise(exc_type, py::str(message)); }

void raise(py::handle exc_type, py::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

void warn(const std::string& message) { warn(py::str(message)); }

void warn(py::handle message) { py::module_::import("warnings").attr("warn")(message); }

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

}  // namespace corvel

/*
 * Checks and converts the arguments and results of module functions, raising TypeError in the
 * interpreter's message formats. Every failure sets the Python error and then throws
 * error_already_set, so a caller that gets a value back knows it passed. Exact-type checks
 * (require_exact, require_result) compare type pointers only. to_int and to_real fall back to the
 * interpreter's own number conversions.
 */
#include "common/checks.hpp"

#include "common/pyutil.hpp"

namespace corvel {

namespace {

// This never returns: the TypeError is set first and then thrown as error_already_set. The note is
// added only when `subclass` is true, meaning the value passed the type check without being of the
// exact type.
[[noreturn]] void incorrect_type(py::handle value, const char* type_name, const char* param, bool subclass) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s", param,
                 type_name, Py_TYPE(value.ptr())->tp_name,
                 subclass ? ". Note that subclasses of built-in types are refused; pass an exact instance." : "");
    throw py::error_already_set();
}

}  // namespace

void require_exact(py::handle value, PyTypeObject* type, const char* param, bool none_ok) {
    PyObject* v = value.ptr();
    if (Py_TYPE(v) == type) return;
    if (none_ok && v == Py_None) return;
    // This is reached for a wrong type, or for None when none_ok is false. PyObject_TypeCheck
    // separates a subclass, which gets the note, from an unrelated type.
    incorrect_type(value, type->tp_name, param, PyObject_TypeCheck(v, type) != 0);
}

py::int_ to_int(py::handle value, const char* param) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return py::reinterpret_borrow<py::int_>(value);
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    // Only numbers: int() would also parse a text.
    const bool is_number =
        nb != nullptr && (nb->nb_index != nullptr || nb->nb_int != nullptr || nb->nb_float != nullptr);
    if (!is_number) incorrect_type(value, "int", param, false);
    return steal_or_throw<py::int_>(PyNumber_Long(v));
}

long long clamp_int(py::handle integer, long long lo, long long hi) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // A result of -1 without overflow is ambiguous, since -1 is a valid value; only a set error
    // marks failure, for example when the argument is not an int.
    if (v == -1 && overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
    // On overflow v is -1: the sign of the overflow decides.
    if (overflow != 0) return overflow < 0 ? lo : hi;
    return v < lo ? lo : v > hi ? hi : v;
}

double float_param(py::handle value) {
    double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::float_ to_real(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::float_>(value);
    return py::float_(float_param(value));
}

void require_result(py::handle value, PyTypeObject* type) {
    PyObject* v = value.ptr();
    if (Py_TYPE(v) == type || v == Py_None) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(v)->tp_name);
    throw py::error_already_set();
}

}  // namespace corvel

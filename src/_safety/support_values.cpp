// Reading and testing the values of the response checks.
#include "_safety/support.hpp"

#include <cmath>
#include <cstring>

namespace corvel::safety {

namespace {

py::handle float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }

// numpy when the process has imported it (None, a blocked import, counts as
// not imported).
py::object imported_numpy() {
    py::object modules = py::module_::import("sys").attr("modules");
    PyObject* np = PyDict_Check(modules.ptr()) ? PyDict_GetItemString(modules.ptr(), "numpy") : nullptr;
    if (np == nullptr || !PyModule_Check(np)) return py::none();
    return py::reinterpret_borrow<py::object>(np);
}

// A one-dimensional ndarray (exact type) of booleans, integers or floats of
// at most 8 bytes: iterating it gives numpy scalars whose float() is exactly
// numpy's float64 conversion of the element, so the conversion can stand in
// for the loop.
bool is_plain_numeric_vector(py::handle np, py::handle value) {
    PyObject* ndarray = PyObject_GetAttrString(np.ptr(), "ndarray");
    if (ndarray == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool exact = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == ndarray;
    Py_DECREF(ndarray);
    if (!exact) return false;
    if (py::int_(value.attr("ndim")).cast<long>() != 1) return false;
    py::object dtype = value.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    const long itemsize = py::int_(dtype.attr("itemsize")).cast<long>();
    return kind.size() == 1 && std::strchr("biuf", kind[0]) != nullptr && itemsize <= 8;
}

bool is_math_function(py::handle f, const char* name) {
    if (!PyCFunction_Check(f.ptr())) return false;
    auto* fn = reinterpret_cast<PyCFunctionObject*>(f.ptr());
    if (fn->m_ml == nullptr || std::strcmp(fn->m_ml->ml_name, name) != 0) return false;
    PyObject* self = PyCFunction_GET_SELF(f.ptr());
    if (self == nullptr || !PyModule_Check(self)) return false;
    const char* module = PyModule_GetName(self);
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(module, "math") == 0;
}

// The interpreter's own math module: a module object (exact type, so no
// attribute lookup of its own) registered as sys.modules["math"].
bool is_math_module(py::handle math) {
    if (!PyModule_CheckExact(math.ptr())) return false;
    py::object real = corvel::try_import("math");
    return real.ptr() == math.ptr();
}

bool native_isnan(double v) { return std::isnan(v); }
bool native_isinf(double v) { return std::isinf(v); }
bool native_isfinite(double v) { return std::isfinite(v); }

}  // namespace

FloatValues plain_values(py::handle value) {
    py::object np = imported_numpy();
    if (!np.is_none()) {
        try {
            if (is_plain_numeric_vector(np, value)) return asarray_float64(np, value);
        } catch (py::error_already_set& e) {
            // numpy itself failing decides nothing: the items are converted one by one.
            if (!corvel::is_exception(e)) throw;
        }
    }
    return item_values(value);
}

bool requests_member(const py::list& families, std::span<const char* const> names) {
    py::set members;
    for (const char* name : names) members.add(py::str(name));
    for (py::handle family : families) {
        if (corvel::contains(members, family)) return true;
    }
    return false;
}

bool is_refusal(const Call& c, const py::error_already_set& e) { return e.matches(c.global("SafetyError")); }

// ---------------------------------------------------------------- PlainMath

bool PlainMath::isnan(double v) { return test(isnan_, "isnan", v, native_isnan); }
bool PlainMath::isinf(double v) { return test(isinf_, "isinf", v, native_isinf); }
bool PlainMath::isfinite(double v) { return test(isfinite_, "isfinite", v, native_isfinite); }

bool PlainMath::test(Found& found, const char* name, double v, bool (*native)(double)) {
    // While every test met so far is the interpreter's own, reached through
    // the interpreter's math module, no Python code runs between tests, so
    // the first lookup answers for all later ones.
    if (!literal_) {
        if (found == Found::builtin) return native(v);
        py::object math = c_.global("math");
        py::object f = py::getattr(math, name);
        if (is_math_module(math) && is_math_function(f, name)) {
            found = Found::builtin;
            return native(v);
        }
        literal_ = true;
        return corvel::truthy(f(py::float_(v)));
    }
    return corvel::truthy(py::getattr(c_.global("math"), name)(py::float_(v)));
}

}  // namespace corvel::safety

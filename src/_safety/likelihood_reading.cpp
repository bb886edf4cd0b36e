// Reading the user's control dictionaries the way the checks' rules are
// written: through each mapping's own `get`, keys and membership test, so
// dictionary subclasses behave as they would in interpreter code.
#include "_safety/likelihood.hpp"

#include <cmath>

namespace corvel::safety {

py::object mapping_get(py::handle mapping, const char* key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        py::str k(key);
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
        if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    py::object get = mapping.attr("get");
    if (fallback.is_none()) return get(key);
    return get(key, fallback);
}

bool mapping_has(py::handle mapping, const char* key) { return corvel::contains(mapping, py::str(key)); }

py::set text_set(std::initializer_list<const char*> words) {
    py::set out;
    for (const char* w : words) out.add(py::str(w));
    return out;
}

py::list keys_outside(py::handle mapping, std::initializer_list<const char*> allowed) {
    return keys_outside(mapping, text_set(allowed));
}

py::list keys_outside(py::handle mapping, const py::set& allowed_set) {
    // A list of owned keys: a key's __eq__ may run code that changes the dict.
    PyObject* keys = PyDict_CheckExact(mapping.ptr()) ? PyDict_Keys(mapping.ptr())
                                                      : PySequence_List(py::object(mapping.attr("keys")()).ptr());
    if (keys == nullptr) throw py::error_already_set();
    py::list all = py::reinterpret_steal<py::list>(keys);
    // A set, as the difference of two key sets would be.
    py::set extra;
    for (py::handle key : all) {
        const int in = PySet_Contains(allowed_set.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) extra.add(key);
    }
    PyObject* out = PySequence_List(extra.ptr());
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(out);
}

py::object control_section(const py::dict& kwargs) {
    py::object control = snapshot_get(kwargs, "control");
    // A false control stands for the empty dict, which holds no section.
    if (!corvel::truthy(control) || !PyDict_Check(control.ptr())) return py::none();
    return control;
}

std::string shown(py::handle value) {
    py::str spec("");
    PyObject* text = PyObject_Format(value.ptr(), spec.ptr());
    if (text == nullptr) throw py::error_already_set();
    return utf8(py::reinterpret_steal<py::object>(text));
}

// ---------------------------------------------------------------- math

namespace {

// The interpreter's own math function of that name, used natively only while
// the module attribute `math` is that module and the function is its own.
bool is_native_math(py::handle math, py::handle fn) {
    py::object real = py::module_::import("math");
    return math.ptr() == real.ptr() && PyCFunction_Check(fn.ptr());
}

}  // namespace

MathFunctions::MathFunctions(const Call& c) : call_(c) {}

bool MathFunctions::test(py::object& fn, bool& native, const char* name, double v, bool (*own)(double)) const {
    if (!fn) {
        py::object math = call_.global("math");
        fn = math.attr(name);
        native = is_native_math(math, fn);
    }
    if (native) return own(v);
    return corvel::truthy(fn(py::float_(v)));
}

bool MathFunctions::native() const {
    py::object math = call_.global("math");
    if (!PyModule_CheckExact(math.ptr())) return false;
    return is_native_math(math, math.attr("isnan")) && is_native_math(math, math.attr("isfinite"));
}

bool MathFunctions::isnan(double v) const {
    return test(isnan_, isnan_native_, "isnan", v, [](double x) { return std::isnan(x); });
}

bool MathFunctions::isfinite(double v) const {
    return test(isfinite_, isfinite_native_, "isfinite", v, [](double x) { return std::isfinite(x); });
}

}  // namespace corvel::safety

// Element counts and the number of observations of a request.
#include "_safety/safety.hpp"

namespace corvel::safety {

namespace {

py::object length_of(const Call& c, py::handle value) { return c.call("_coerce_length", value); }

py::object py_size(std::size_t n) { return py::int_(n); }

// `except SafetyError:` looks the class up when the probe refuses; the
// look-up matters only for its error (NameError once the name is gone).
void look_up_refusal_class(const Call& c) { c.global("SafetyError"); }

}  // namespace

py::object coerce_length(const Call& c, py::handle value) {
    if (value.is_none()) return py::none();

    // Numeric content counts every element, flattened.
    if (c.is_original("_as_float_list")) {
        if (auto n = float_list_length(value)) return py_size(*n);
        look_up_refusal_class(c);
    } else {
        try {
            return py_size(py::len(c.global("_as_float_list")("_probe", value)));
        } catch (py::error_already_set& e) {
            if (!e.matches(c.global("SafetyError"))) throw;
        }
    }

    // Other sequences count their first axis.
    py::object np = corvel::try_import("numpy");
    if (!np.is_none()) {
        try {
            py::object arr = corvel::numpy_asarray(np, value);
            py::object ndim = arr.attr("ndim");
            int ge = PyObject_RichCompareBool(ndim.ptr(), py::int_(1).ptr(), Py_GE);
            if (ge < 0) throw py::error_already_set();
            if (ge) {
                return corvel::steal_or_throw<py::object>(
                    PyNumber_Long(py::object(arr.attr("shape"))[py::int_(0)].ptr()));
            }
        } catch (py::error_already_set& e) {
            if (!recoverable(e)) throw;
        }
    }

    const Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0) {
        if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py_size(static_cast<std::size_t>(n));
}

py::object infer_observation_count(const Call& c, const py::dict& kwargs) {
    py::object data = mapping_get(kwargs, "data");
    py::object pd = corvel::try_import("pandas");
    if (!pd.is_none()) {
        int frame = PyObject_IsInstance(data.ptr(), py::object(pd.attr("DataFrame")).ptr());
        if (frame < 0) throw py::error_already_set();
        if (frame) return py_size(py::len(data));
    }
    if (PyDict_Check(data.ptr())) {
        // The first column that has a length.
        for (py::handle column : paced(data.attr("values")())) {
            py::object length = length_of(c, column);
            if (!length.is_none()) return length;
        }
    }
    py::object length = length_of(c, data);
    if (!length.is_none()) return length;

    py::object model = model_description(kwargs);
    if (model.is_none()) return py::none();
    py::object response = model.attr("get")("response");
    // A column name cannot be resolved without a dictionary `data`.
    if (response.is_none() || PyUnicode_Check(response.ptr())) return py::none();
    // A (label, values) pair counts its values, as the response lookup reads it.
    if (py::object values = pair_values(response)) return length_of(c, values);
    return length_of(c, response);
}

}  // namespace corvel::safety

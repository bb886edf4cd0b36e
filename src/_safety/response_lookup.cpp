// Where the response of a request lives: a column of `data` named by the
// model description, the values of a (label, values) pair, or inline values.
#include "_safety/safety.hpp"

namespace corvel::safety {

namespace {

// The column `name` of `data`: a data frame's column when it has one, a
// dict's value, else None.
py::object lookup_by_name(py::handle data, py::handle pd, py::handle name) {
    corvel::require_result(name, &PyUnicode_Type);
    if (data.is_none()) return py::none();
    if (!pd.is_none()) {
        int frame = PyObject_IsInstance(data.ptr(), py::object(pd.attr("DataFrame")).ptr());
        if (frame < 0) throw py::error_already_set();
        if (frame) {
            int has = PySequence_Contains(py::object(data.attr("columns")).ptr(), name.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) return py::none();
            return data[name];
        }
    }
    if (PyDict_Check(data.ptr())) return data.attr("get")(name);
    return py::none();
}

bool equals_zero(py::handle value) { return corvel::compare(value, py::int_(0), Py_EQ); }

}  // namespace

py::object pair_values(py::handle response) {
    if (!PyTuple_Check(response.ptr())) return py::object();
    const Py_ssize_t n = PyObject_Size(response.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 2) return py::object();
    // A tuple subclass unpacks through its own iteration.
    return unpack_pair(response).second;
}

py::object get_response_object(const Call& c, const py::dict& kwargs) {
    (void)c;
    py::object model = model_description(kwargs);
    if (model.is_none()) return py::none();
    py::object response = model.attr("get")("response");
    if (response.is_none()) return py::none();
    py::object data = mapping_get(kwargs, "data");
    py::object pd = corvel::try_import("pandas");
    if (PyUnicode_Check(response.ptr())) return lookup_by_name(data, pd, response);
    if (py::object values = pair_values(response)) return values;
    return response;
}

py::object extract_response_array(const Call& c, const py::dict& kwargs) {
    py::object obj = response_object(c, kwargs);
    if (obj.is_none()) return py::none();
    py::object np = corvel::try_import("numpy");
    if (!np.is_none()) {
        try {
            py::object arr = corvel::numpy_asarray(np, obj);
            if (equals_zero(arr.attr("size"))) return py::list();
            // No copy where numpy can avoid one: the result may share the caller's memory.
            return arr.attr("reshape")(-1);
        } catch (py::error_already_set& e) {
            if (!recoverable(e)) throw;
        }
    }
    if (has_attr(obj, "__iter__")) {
        if (is_text_or_bytes(obj)) return obj;
        return corvel::steal_or_throw<py::object>(PySequence_List(obj.ptr()));
    }
    return obj;
}

}  // namespace corvel::safety

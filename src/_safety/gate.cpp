#include "_safety/gate.hpp"

#include "_safety/core.hpp"

namespace corvel::safety {

namespace {

// Messages may quote user texts holding lone surrogates; they travel through
// std::string as surrogate-passing UTF-8.
py::str message_text(const std::string& message) {
    PyObject* s = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

[[noreturn]] void raise_refusal(const Call& c, const std::string& message, py::handle cause) {
    py::object error = c.global("SafetyError")(message_text(message));
    if (!PyExceptionInstance_Check(error.ptr())) {
        // What `raise` does with a SafetyError rebound to something that makes no exception.
        PyObject* type_error = PyObject_CallFunction(PyExc_TypeError, "s", "exceptions must derive from BaseException");
        if (type_error == nullptr) throw py::error_already_set();
        error = py::reinterpret_steal<py::object>(type_error);
    } else if (cause) {
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    if (!cause) {
        // Chains to an exception the caller is handling, as a plain raise does.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    // Raised inside the conversion's handler: the context is the cause itself
    // (PyErr_SetObject would put an exception the caller is handling there).
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    PyErr_Restore(type.release().ptr(), error.release().ptr(), nullptr);
    throw py::error_already_set();
}

}  // namespace

std::string utf8(py::handle text) {
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (b == nullptr) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(b);
    return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

std::string text_of(py::handle value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (s == nullptr) throw py::error_already_set();
    return utf8(py::reinterpret_steal<py::object>(s));
}

void refuse(const Call& c, const std::string& message) { raise_refusal(c, message, py::handle()); }

void refuse_from(const Call& c, const std::string& message, const py::error_already_set& cause) {
    raise_refusal(c, message, cause.value());
}

py::dict snapshot_arg(const Call& c, std::size_t i, const char* param) {
    corvel::require_dict(c[i], param);
    return py::reinterpret_borrow<py::dict>(c[i]);
}

py::object snapshot_get(const py::dict& kwargs, const char* key) {
    py::str k(key);
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), k.ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object model_description(const py::dict& kwargs) {
    py::object model = snapshot_get(kwargs, "model");
    if (!truthy(model)) model = snapshot_get(kwargs, "formula");
    if (!PyDict_Check(model.ptr())) return py::none();
    return model;
}

py::object normalized_name(py::handle value) {
    py::object text;
    if (PyUnicode_CheckExact(value.ptr())) {
        text = py::reinterpret_borrow<py::object>(value);
    } else {
        PyObject* s = PyObject_Str(value.ptr());
        if (s == nullptr) throw py::error_already_set();
        text = py::reinterpret_steal<py::object>(s);
    }
    return text.attr("strip")().attr("lower")();
}

std::string sorted_joined(py::handle items) {
    PyObject* list = PySequence_List(items.ptr());
    if (list == nullptr) throw py::error_already_set();
    py::object sorted = py::reinterpret_steal<py::object>(list);
    if (PyList_Sort(list) < 0) throw py::error_already_set();
    py::str sep(", ");
    PyObject* joined = PyUnicode_Join(sep.ptr(), list);
    if (joined == nullptr) throw py::error_already_set();
    return utf8(py::reinterpret_steal<py::object>(joined));
}

py::list requested_families(const Call& c, const py::dict& kwargs, py::handle families) {
    py::object names;
    if (!families.is_none()) {
        names = py::reinterpret_borrow<py::object>(families);
    } else if (c.is_original("_normalize_family_spec")) {
        // Already a new list of its own.
        return normalize_family_spec(snapshot_get(kwargs, "family"));
    } else {
        names = c.global("_normalize_family_spec")(snapshot_get(kwargs, "family"));
    }
    PyObject* list = PySequence_List(names.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

bool requests(const py::list& families, const char* name) {
    py::str n(name);
    int r = PySequence_Contains(families.ptr(), n.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool requests_any(const py::list& families, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (requests(families, name)) return true;
    }
    return false;
}

bool has_attr(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v != nullptr) {
        Py_DECREF(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

py::object response_values(const Call& c, const py::dict& kwargs) {
    if (c.is_original("_extract_response_array")) return extract_response_array(c, kwargs);
    return c.global("_extract_response_array")(kwargs);
}

py::object observation_count(const Call& c, const py::dict& kwargs) {
    if (c.is_original("_infer_observation_count")) return infer_observation_count(c, kwargs);
    return c.global("_infer_observation_count")(kwargs);
}

}  // namespace corvel::safety

// The gate's toolbox (toolbox.hpp): each helper written once.
#include "_safety/safety.hpp"

#include <span>
#include <vector>

namespace corvel::safety {

namespace {

// Messages may quote user texts holding lone surrogates; they travel through
// std::string as surrogate-passing UTF-8.
py::str message_text(const std::string& message) {
    return corvel::steal_or_throw<py::str>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
}

[[noreturn]] void raise_refusal(const Call& c, const std::string& message, py::handle cause) {
    py::object error = c.global("SafetyError")(message_text(message));
    if (!PyExceptionInstance_Check(error.ptr())) {
        // What `raise` does with a SafetyError rebound to something that makes no exception.
        error = corvel::steal_or_throw<py::object>(
            PyObject_CallFunction(PyExc_TypeError, "s", "exceptions must derive from BaseException"));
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
    py::object bytes = corvel::steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string text_of(py::handle value) { return utf8(corvel::steal_or_throw<py::object>(PyObject_Str(value.ptr()))); }

void refuse(const Call& c, const std::string& message) { raise_refusal(c, message, py::handle()); }

void refuse_from(const Call& c, const std::string& message, const py::error_already_set& cause) {
    raise_refusal(c, message, cause.value());
}

void refuse_during(const Call& c, const std::string& message, const py::error_already_set& handled) {
    try {
        refuse(c, message);
    } catch (py::error_already_set& refusal) {
        PyException_SetContext(refusal.value().ptr(),
                               py::reinterpret_borrow<py::object>(handled.value()).release().ptr());
        throw;
    }
}

bool is_refusal(const Call& c, const py::error_already_set& e) { return e.matches(c.global("SafetyError")); }

// ---------------------------------------------------------------- mappings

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

void mapping_set(py::handle mapping, const char* key, py::handle value) {
    py::str k(key);
    if (PyObject_SetItem(mapping.ptr(), k.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::dict plain_dict(py::handle value) {
    return corvel::steal_or_throw<py::dict>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr()));
}

py::dict dict_copy(const Call& c, const char* not_a_dict, py::handle value) {
    if (!PyDict_Check(value.ptr())) refuse(c, not_a_dict);
    return plain_dict(value);
}

py::object model_description(const py::dict& kwargs) {
    py::object model = mapping_get(kwargs, "model");
    if (!corvel::truthy(model)) model = mapping_get(kwargs, "formula");
    if (!PyDict_Check(model.ptr())) return py::none();
    return model;
}

py::object control_section(const py::dict& kwargs) {
    py::object control = mapping_get(kwargs, "control");
    // A false control stands for the empty dict, which holds no section.
    if (!corvel::truthy(control) || !PyDict_Check(control.ptr())) return py::none();
    return control;
}

// ---------------------------------------------------------------- allowed sets

py::set text_set(std::initializer_list<const char*> words) {
    py::set out;
    for (const char* w : words) out.add(py::str(w));
    return out;
}

py::set outside(py::handle items, const py::set& allowed) {
    py::set extra;
    for (py::handle item : paced(items)) {
        const int in = PySet_Contains(allowed.ptr(), item.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) extra.add(item);
    }
    return extra;
}

py::set keys_outside(py::handle mapping, const py::set& allowed) {
    // A list of owned keys: a key's __eq__ may run code that changes the dict.
    py::list keys = corvel::steal_or_throw<py::list>(PyDict_CheckExact(mapping.ptr())
                                                         ? PyDict_Keys(mapping.ptr())
                                                         : PySequence_List(py::object(mapping.attr("keys")()).ptr()));
    return outside(keys, allowed);
}

py::set keys_outside(py::handle mapping, std::initializer_list<const char*> allowed) {
    return keys_outside(mapping, text_set(allowed));
}

// ---------------------------------------------------------------- values

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* v = value.ptr();
    if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && Py_SIZE(v) == 2) {
        return {py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, 0)),
                py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, 1))};
    }
    PyObject* it = PyObject_GetIter(v);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it);
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

double float_value(py::handle value) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    py::object f = corvel::steal_or_throw(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

py::object item(py::handle value, Py_ssize_t i) {
    py::int_ index(i);
    return corvel::steal_or_throw(PyObject_GetItem(value.ptr(), index.ptr()));
}

bool differs(py::handle value, py::handle other) { return corvel::compare(value, other, Py_NE); }
bool differs(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_NE); }
bool less(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_LT); }
bool greater(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_GT); }

// ---------------------------------------------------------------- texts

std::string shown(py::handle value) {
    py::str spec("");
    return utf8(corvel::steal_or_throw(PyObject_Format(value.ptr(), spec.ptr())));
}

py::object normalized_name(py::handle value) {
    py::object text;
    if (PyUnicode_CheckExact(value.ptr())) {
        text = py::reinterpret_borrow<py::object>(value);
    } else {
        text = corvel::steal_or_throw<py::object>(PyObject_Str(value.ptr()));
    }
    return text.attr("strip")().attr("lower")();
}

std::string sorted_joined(py::handle items) {
    py::object sorted = corvel::steal_or_throw(PySequence_List(items.ptr()));
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    py::str sep(", ");
    return utf8(corvel::steal_or_throw<py::object>(PyUnicode_Join(sep.ptr(), sorted.ptr())));
}

py::list requested_families(const Call& c, const py::dict& kwargs, py::handle families) {
    py::object names = py::reinterpret_borrow<py::object>(families);
    if (families.is_none()) {
        py::object family = mapping_get(kwargs, "family");
        names = c.native_or_rebound(
            "_normalize_family_spec", [&] { return normalize_family_spec(family); }, family);
    }
    return corvel::steal_or_throw<py::list>(PySequence_List(names.ptr()));
}

bool requests(const py::list& families, const char* name) {
    py::str n(name);
    int r = PySequence_Contains(families.ptr(), n.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool requests_member(const py::list& families, std::span<const char* const> names) {
    py::set members;
    for (const char* name : names) members.add(py::str(name));
    for (py::handle family : families) {
        if (corvel::contains(members, family)) return true;
    }
    return false;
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

// ---------------------------------------------------------------- helpers looked up by name

py::object response_values(const Call& c, const py::dict& kwargs) {
    return c.native_or_rebound(
        "_extract_response_array", [&] { return extract_response_array(c, kwargs); }, kwargs);
}

py::object response_object(const Call& c, const py::dict& kwargs) {
    return c.native_or_rebound(
        "_get_response_object", [&] { return get_response_object(c, kwargs); }, kwargs);
}

py::object observation_count(const Call& c, const py::dict& kwargs) {
    return c.native_or_rebound(
        "_infer_observation_count", [&] { return infer_observation_count(c, kwargs); }, kwargs);
}

bool truthy_flag(const Call& c, py::handle value) {
    return corvel::truthy(c.native_or_rebound(
        "_is_truthy", [&] { return py::bool_(is_truthy(value)); }, value));
}

py::object link_name(const Call& c, py::handle link_val) {
    return c.native_or_rebound(
        "_normalize_link_value", [&] { return normalize_link_value(link_val); }, link_val);
}

}  // namespace corvel::safety

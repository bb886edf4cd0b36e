// The gate's toolbox (toolbox.hpp): each helper written once.
#include "_safety/safety.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace corvel::safety {

namespace {

// Messages may quote user texts holding lone surrogates; they travel through
// std::string as surrogate-passing UTF-8.
py::str message_text(const std::string& message) {
    // Decoding with "surrogatepass" reverses the encoding that utf8() uses, so a lone surrogate
    // quoted from user text comes back as the same code point in the exception message.
    return corvel::steal_or_throw<py::str>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
}

// Builds the error by calling whatever the module binds to SafetyError right now. With no cause,
// it is raised through PyErr_SetObject, which links any exception being handled as its context.
// With a cause, both __cause__ and __context__ are set to that cause, and the error is restored
// directly so nothing else can replace the context.
[[noreturn]] void raise_refusal(const Call& c, const std::string& message, py::handle cause) {
    // message_text is used so that surrogates carried through std::string survive into the
    // exception text.
    py::object error = c.global("SafetyError")(message_text(message));
    // A rebound SafetyError may return something that is not an exception instance. The TypeError
    // built here is the error that `raise` would produce in that case.
    if (!PyExceptionInstance_Check(error.ptr())) {
        // What `raise` does with a SafetyError rebound to something that makes no exception.
        error = corvel::steal_or_throw<py::object>(
            PyObject_CallFunction(PyExc_TypeError, "s", "exceptions must derive from BaseException"));
    } else if (cause) {
        // PyException_SetCause steals a reference, hence release(). It also sets
        // __suppress_context__, as `raise ... from` does.
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    // The TypeError replacement reaches this branch too. It is raised the plain way, whether or
    // not a cause was given.
    if (!cause) {
        // Chains to an exception the caller is handling, as a plain raise does.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        // error_already_set captures the error indicator that PyErr_SetObject has just set.
        throw py::error_already_set();
    }
    // Raised inside the conversion's handler: the context is the cause itself
    // (PyErr_SetObject would put an exception the caller is handling there).
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    // PyErr_Restore steals a reference to each argument, so both the type and the instance are
    // released into it. The traceback is null, so it starts fresh at this point.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    PyErr_Restore(type.release().ptr(), error.release().ptr(), nullptr);
    throw py::error_already_set();
}

}  // namespace

// Encoding fails for a non-str argument. The size comes from the bytes object, so embedded NUL
// characters are kept in the std::string.
std::string utf8(py::handle text) {
    py::object bytes = corvel::steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string text_of(py::handle value) { return utf8(corvel::steal_or_throw<py::object>(PyObject_Str(value.ptr()))); }

// An empty handle selects the no-cause path of raise_refusal.
void refuse(const Call& c, const std::string& message) { raise_refusal(c, message, py::handle()); }

// cause.value() is the caught exception instance, which becomes both __cause__ and __context__.
void refuse_from(const Call& c, const std::string& message, const py::error_already_set& cause) {
    raise_refusal(c, message, cause.value());
}

// refuse() may link an unrelated handled exception as the context. The catch below overwrites that
// context with `handled` and leaves __cause__ unset, so the chain reads as an error raised during
// handling.
void refuse_during(const Call& c, const std::string& message, const py::error_already_set& handled) {
    try {
        refuse(c, message);
    } catch (py::error_already_set& refusal) {
        // PyException_SetContext steals a reference, so a new reference is released into it.
        PyException_SetContext(refusal.value().ptr(),
                               py::reinterpret_borrow<py::object>(handled.value()).release().ptr());
        // Rethrows the same refusal object, now carrying the new context.
        throw;
    }
}

// matches() tests with the interpreter's exception matching, so a subclass of SafetyError also
// counts as a refusal.
bool is_refusal(const Call& c, const py::error_already_set& e) { return e.matches(c.global("SafetyError")); }

// ---------------------------------------------------------------- mappings

py::object mapping_get(py::handle mapping, const char* key, py::handle fallback) {
    // Only an exact dict is read directly. A subclass goes through its own get, so an override is
    // honoured.
    if (PyDict_CheckExact(mapping.ptr())) {
        py::str k(key);
        // The result is a borrowed reference. A null result with no error set means the key is
        // absent, while a failing __eq__ or __hash__ sets an error.
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
        if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    py::object get = mapping.attr("get");
    // A None fallback calls get with one argument. This works with a get that takes only the key,
    // and for a dict it gives the same result as get(key, None).
    if (fallback.is_none()) return get(key);
    return get(key, fallback);
}

bool mapping_has(py::handle mapping, const char* key) { return corvel::contains(mapping, py::str(key)); }

void mapping_set(py::handle mapping, const char* key, py::handle value) {
    py::str k(key);
    if (PyObject_SetItem(mapping.ptr(), k.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Calling the dict type itself returns an exact dict even for a subclass argument. A non-mapping
// value raises from the conversion.
py::dict plain_dict(py::handle value) {
    return corvel::steal_or_throw<py::dict>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr()));
}

py::dict dict_copy(const Call& c, const char* not_a_dict, py::handle value) {
    // refuse() never returns, so only a dict or a dict subclass reaches the copy. For example, an
    // OrderedDict is accepted and comes back as a plain dict.
    if (!PyDict_Check(value.ptr())) refuse(c, not_a_dict);
    return plain_dict(value);
}

py::object model_description(const py::dict& kwargs) {
    py::object model = mapping_get(kwargs, "model");
    // Any falsy model falls back to "formula": a missing key, None, {} or "". For example,
    // model={} with formula={...} yields the formula dict, while a formula string yields None.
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

py::object family_section(const py::dict& kwargs) {
    py::object control = control_section(kwargs);
    if (control.is_none()) return control;
    py::object family_block = mapping_get(control, "family");
    // A control dict whose "family" entry is missing or not a dict yields None, the same as having
    // no control at all.
    if (!PyDict_Check(family_block.ptr())) return py::none();
    return family_block;
}

// ---------------------------------------------------------------- allowed sets

py::set text_set(std::span<const char* const> words) {
    py::set out;
    for (const char* w : words) out.add(py::str(w));
    return out;
}

py::set text_set(std::initializer_list<const char*> words) {
    // The initializer_list's backing array lives until the end of the full expression, so the span
    // stays valid for the whole call.
    return text_set(std::span<const char* const>(words.begin(), words.size()));
}

py::set outside(py::handle items, const py::set& allowed) {
    py::set extra;
    // Example: items ["a", "b", "a"] with allowed {"a"} gives {"b"}, and duplicates collapse in
    // the result set.
    for (py::handle item : paced(items)) {
        const int in = PySet_Contains(allowed.ptr(), item.ptr());
        // PySet_Contains returns -1 on error, for instance a TypeError for an unhashable item,
        // which propagates.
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
    // Iterates the owned key list, so a dict that changes during the scan does not disturb the
    // loop.
    return outside(keys, allowed);
}

py::set keys_outside(py::handle mapping, std::initializer_list<const char*> allowed) {
    return keys_outside(mapping, text_set(allowed));
}

// ---------------------------------------------------------------- values

double float_value(py::handle value) {
    // An exact float is read as is. Anything else goes through float(), so "2.5" becomes 2.5 and
    // "abc" raises ValueError.
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    py::object f = corvel::steal_or_throw(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

py::object item(py::handle value, Py_ssize_t i) {
    // The index is passed as an int object, so __getitem__ sees the same key that value[i] would
    // give it, including negative positions.
    py::int_ index(i);
    return corvel::steal_or_throw(PyObject_GetItem(value.ptr(), index.ptr()));
}

bool differs(py::handle value, py::handle other) { return corvel::compare(value, other, Py_NE); }
// The long is wrapped as an interpreter int, so the comparison follows Python's rules: 2.0 differs
// from 2 is false.
bool differs(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_NE); }
bool less(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_LT); }
bool greater(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_GT); }

// ---------------------------------------------------------------- texts

std::string shown(py::handle value) {
    py::str spec("");
    // format(value, "") calls __format__ with an empty spec. The text can differ from text_of for
    // types whose __format__ differs from __str__.
    return utf8(corvel::steal_or_throw(PyObject_Format(value.ptr(), spec.ptr())));
}

py::object normalized_name(py::handle value) {
    py::object text;
    // An exact str skips str(). A str subclass still goes through str(), and the strip and lower
    // it calls may be the subclass's own. For example, " Gamma " becomes "gamma".
    if (PyUnicode_CheckExact(value.ptr())) {
        text = py::reinterpret_borrow<py::object>(value);
    } else {
        text = corvel::steal_or_throw<py::object>(PyObject_Str(value.ptr()));
    }
    return text.attr("strip")().attr("lower")();
}

std::string sorted_joined(py::handle items) {
    // Sorting a new list leaves the caller's items unchanged. For example, {"b", "a"} gives "a,
    // b", while items that cannot be ordered or are not text raise TypeError.
    py::object sorted = corvel::steal_or_throw(PySequence_List(items.ptr()));
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    py::str sep(", ");
    return utf8(corvel::steal_or_throw<py::object>(PyUnicode_Join(sep.ptr(), sorted.ptr())));
}

py::list requested_families(const Call& c, const py::dict& kwargs, py::handle families) {
    py::object names = py::reinterpret_borrow<py::object>(families);
    if (families.is_none()) {
        py::object family = mapping_get(kwargs, "family");
        names = c.call("_normalize_family_spec", family);
    }
    // Copies into a list, so a tuple is accepted. A generator passed as `families` is consumed
    // here.
    return corvel::steal_or_throw<py::list>(PySequence_List(names.ptr()));
}

bool requests(py::handle families, const char* name) { return corvel::contains(families, py::str(name)); }

bool requests_any(py::handle families, std::span<const char* const> names) {
    // Stops at the first name found.
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return requests(families, name); });
}

bool requests_any(py::handle families, std::initializer_list<const char*> names) {
    return requests_any(families, std::span<const char* const>(names.begin(), names.size()));
}

bool requests_member(const py::list& families, std::span<const char* const> names) {
    py::set members = text_set(names);
    // Unlike requests(), this hashes each family item, so an unhashable item raises TypeError
    // instead of being compared by equality.
    for (py::handle family : families) {
        if (corvel::contains(members, family)) return true;
    }
    return false;
}

py::object requested_family_block(const Call& c, const py::dict& kwargs, py::handle families,
                                  std::span<const char* const> runs_for) {
    py::list fams = requested_families(c, kwargs, families);
    if (!requests_any(fams, runs_for)) return py::none();
    return family_section(kwargs);
}

// ---------------------------------------------------------------- helpers looked up by name

py::object response_values(const Call& c, const py::dict& kwargs) { return c.call("_extract_response_array", kwargs); }

py::object response_object(const Call& c, const py::dict& kwargs) { return c.call("_get_response_object", kwargs); }

py::object observation_count(const Call& c, const py::dict& kwargs) {
    return c.call("_infer_observation_count", kwargs);
}

// The helper's result is itself tested for truth, so a non-bool return is judged the way Python
// would judge it.
bool truthy_flag(const Call& c, py::handle value) { return corvel::truthy(c.call("_is_truthy", value)); }

py::object link_name(const Call& c, py::handle link_val) { return c.call("_normalize_link_value", link_val); }

}  // namespace corvel::safety

// Hyperparameter overrides of control['family']['hyper']: a list of entries,
// one entry, or a map by hyperparameter name, normalised to (name, entry)
// pairs and written back into the caller's family block.
#include "_safety/safety.hpp"

namespace corvel::safety {

namespace {

// The refusal dict_copy gives for a non-dict item, shared by the list, single-entry and by-name
// shapes.
constexpr const char* kNotAnEntry =
    "corvel safety check: hyperparameter entries must be dicts (with 'prior', 'param', etc.).";

// Whether a dict is one entry: it holds at least one of the base fields.
bool holds_base_field(py::handle hyper) {
    // The fields that mark a dict as one entry rather than a map by hyperparameter name.
    static const char* const base_fields[] = {"prior", "param", "initial", "fixed", "to_theta", "from_theta"};
    py::set fields = text_set(base_fields);
    // Keys come from the mapping's own keys(), so a subclass override is honoured. The loop
    // returns true at the first base-field key.
    for (py::handle key : paced(hyper.attr("keys")())) {
        int in = PySet_Contains(fields.ptr(), key.ptr());
        // -1 means an unhashable key or a failing __eq__; the pending error is raised.
        if (in < 0) throw py::error_already_set();
        if (in) return true;
    }
    return false;
}

// Names a lone entry after the first allowed name; with ["prec", "skew"] the entry is labelled
// "prec". Gives None when allowed_names is None or empty.
py::object first_name(py::handle allowed_names) {
    if (!truthy(allowed_names)) return py::none();
    py::iterator it = py::iter(allowed_names);
    // A truthy iterable that yields nothing still gives None.
    if (it == py::iterator::sentinel()) return py::none();
    return py::reinterpret_borrow<py::object>(*it);
}

}  // namespace

// Returns (name, entry) pairs and replaces family_block["hyper"] with dict copies, so later reads
// see the normalised form. List items get the name None, and a lone entry gets the first allowed
// name.
py::list normalize_hyper_entries(const Call& c, const py::dict& family_block, py::handle allowed_names) {
    py::list result;
    py::object hyper = mapping_get(family_block, "hyper");
    // When 'hyper' is None or missing, the result is empty and the block stays untouched.
    if (hyper.is_none()) return result;

    // A tuple is not a list and falls through to the dict test, where it is refused.
    if (PyList_Check(hyper.ptr())) {
        py::list normalized;
        for (py::handle item : paced(hyper)) normalized.append(dict_copy(c, kNotAnEntry, item));
        family_block["hyper"] = normalized;
        for (py::handle entry : normalized) result.append(py::make_tuple(py::none(), entry));
        return result;
    }

    if (!PyDict_Check(hyper.ptr())) {
        refuse(c,
               "corvel safety check: control['family']['hyper'] must be a list or dict when overriding "
               "hyperparameters.");
    }

    // {"prior": "loggamma", "param": [1, 0.1]} is one entry; {"prec": {...}} is a map, since its
    // keys are names.
    if (holds_base_field(hyper)) {
        py::dict entry = dict_copy(c, kNotAnEntry, hyper);
        py::list one;
        one.append(entry);
        family_block["hyper"] = one;
        result.append(py::make_tuple(first_name(allowed_names), entry));
        return result;
    }

    // A map by hyperparameter name, accepted only for names the likelihood knows.
    if (!truthy(allowed_names)) {
        refuse(c, "corvel safety check: provide hyperparameters as a list or map by known keys for this likelihood.");
    }
    // A list copy of the allowed names fixes their order and gives list membership for the tests
    // below.
    py::list allowed_order = corvel::steal_or_throw<py::list>(PySequence_List(allowed_names.ptr()));
    py::list unknown;
    for (py::handle key : paced(hyper.attr("keys")())) {
        int in = PySequence_Contains(allowed_order.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        // Every unknown key is gathered before refusing, so the message names all of them.
        if (!in) unknown.append(key);
    }
    if (!unknown.empty()) {
        refuse(c, "corvel safety check: unsupported hyperparameter keys " + sorted_joined(unknown) +
                      " for this likelihood.");
    }
    py::dict normalized_dict;
    // The output follows allowed_names' order rather than the user's: with allowed ["prec",
    // "skew"], a user map {"skew": ..., "prec": ...} yields "prec" first.
    for (py::handle name : allowed_order) {
        // Membership goes through the user mapping's own __contains__.
        int in = PySequence_Contains(hyper.ptr(), name.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) continue;
        py::dict entry = dict_copy(c, kNotAnEntry, hyper[name]);
        result.append(py::make_tuple(name, entry));
        normalized_dict[name] = entry;
    }
    family_block["hyper"] = normalized_dict;
    return result;
}

}  // namespace corvel::safety

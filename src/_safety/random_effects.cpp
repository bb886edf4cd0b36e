// Random-effect terms of the model description: collected from every
// accepted shape into plain-dictionary copies, SPDE terms checked apart, then
// per term the allowed model, its keys, the identifier, the clinear range,
// the structure rules and the hyperparameter block.  Only when every term
// passes does the list of copies replace the caller's `random`.
#include "_safety/random_effects.hpp"

#include "_safety/checks.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvel::safety {

namespace random_effects {

// Looks the key up with PyDict_GetItemWithError, so an error raised while hashing or comparing the
// key propagates instead of reading as absent. A key that is present with the value None returns
// None, not `fallback`; only an absent key gives `fallback`.
py::object entry_get(const py::dict& entry, const char* key, py::handle fallback) {
    py::str k(key);
    PyObject* v = PyDict_GetItemWithError(entry.ptr(), k.ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Formats with an empty spec, which is `format(value, "")` and so goes through the value's own
// `__format__`. An exception from that method propagates; it is not turned into a refusal.
std::string shown(py::handle value) {
    py::str empty("");
    PyObject* s = PyObject_Format(value.ptr(), empty.ptr());
    if (s == nullptr) throw py::error_already_set();
    return utf8(py::reinterpret_steal<py::object>(s));
}

// Each comparison goes through corvel::compare with the matching rich-comparison code. The `long`
// overloads first wrap the bound in a Python int, so `greater(py::int_(12), 11)` compares 12 > 11
// the way Python code would.
bool differs(py::handle value, py::handle other) { return corvel::compare(value, other, Py_NE); }
bool differs(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_NE); }
bool less(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_LT); }
bool greater(py::handle value, long other) { return corvel::compare(value, py::int_(other), Py_GT); }

py::object float_of(py::handle value) {
    PyObject* f = PyNumber_Float(value.ptr());
    if (f == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// Indexing uses a Python int, so negative indexes count from the end. A mapping keyed by 0 and 1
// also answers.
py::object item(py::handle value, Py_ssize_t i) {
    py::int_ index(i);
    PyObject* v = PyObject_GetItem(value.ptr(), index.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// Reproduces the interpreter's unpacking errors. A one-item value raises "not enough values to
// unpack (expected 2, got 1)", and a three-item value raises "too many values". Only one item
// beyond the pair is ever drawn.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    // Holding the iterator in an owning object releases it on every throw below.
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
    // A null here with no pending error means the iterator is exhausted. A null with an error
    // pending is caught by the check after this block.
    PyObject* extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

void refuse_during(const Call& c, const std::string& message, const py::error_already_set& handled) {
    try {
        refuse(c, message);
    } catch (py::error_already_set& refusal) {
        // PyException_SetContext steals its argument, so a new reference is released into it. As
        // context rather than cause, the traceback shows the first error as being handled when the
        // refusal arose.
        PyException_SetContext(refusal.value().ptr(), py::reinterpret_borrow<py::object>(handled.value()).release().ptr());
        throw;
    }
}

}  // namespace random_effects

namespace {

using namespace random_effects;

constexpr const char* kNotADict = "corvel safety check: random effect specifications must be dicts.";

// Keys an entry of each allowed model may carry (as the refusal lists them).
struct ModelKeys {
    const char* model;
    std::vector<const char*> keys;
};

// The table is built once, on first use. Both the allowed-model set and row_of read it, so a model
// added here becomes allowed with exactly these keys.
const std::vector<ModelKeys>& allowed_keys_per_model() {
    static const std::vector<ModelKeys> rows = {
        {"iid", {"constr", "diagonal", "fixed", "hyper", "id", "initial", "model", "n"}},
        {"iidkd", {"constr", "diagonal", "hyper", "id", "model", "n", "order"}},
        {"rw1", {"constr", "cyclic", "diagonal", "hyper", "id", "model", "n", "scale.model", "values"}},
        {"rw2", {"constr", "cyclic", "diagonal", "hyper", "id", "model", "n", "scale.model", "values"}},
        {"linear", {"covariate", "diagonal", "id", "mean.linear", "model", "prec.linear"}},
        {"clinear", {"covariate", "diagonal", "hyper", "id", "model", "range"}},
        {"z", {"Cmatrix", "Z", "constr", "diagonal", "extraconstr", "hyper", "id", "model", "precision"}},
        {"generic0", {"Cmatrix", "constr", "diagonal", "extraconstr", "hyper", "id", "model", "n"}},
        {"generic1", {"Cmatrix", "constr", "diagonal", "extraconstr", "hyper", "id", "model", "n"}},
        {"generic2", {"Cmatrix", "constr", "diagonal", "extraconstr", "hyper", "id", "model", "n"}},
        {"seasonal",
         {"constr", "diagonal", "extraconstr", "hyper", "id", "model", "n", "scale.model", "season.length", "values"}},
        {"ar1", {"constr", "cyclic", "diagonal", "extraconstr", "hyper", "id", "model", "values"}},
        {"ar", {"constr", "diagonal", "extraconstr", "hyper", "id", "model", "order", "values"}},
        {"besag",
         {"adjust.for.con.comp", "compute", "constr", "control.group", "diagonal", "graph", "group", "hyper", "id",
          "model", "n", "ngroup", "nrep", "rankdef", "replicate", "scale.model", "values", "vb.correct"}},
        {"bym2",
         {"compute", "constr", "control.group", "diagonal", "extraconstr", "graph", "group", "hyper", "id", "model",
          "n", "ngroup", "nrep", "rankdef", "replicate", "scale.model", "values", "vb.correct"}},
    };
    return rows;
}

// An SPDE term carries only these keys.
const char* const allowed_spde_keys[] = {"id", "model", "A.local", "__spde_object__"};

// Builds a fresh set of Python strings on each call, so callers may mutate the result.
py::set text_set(const std::vector<const char*>& names) {
    py::set out;
    for (const char* name : names) out.add(py::str(name));
    return out;
}

// Keys of a plain-dict entry outside `allowed`.
py::set keys_outside(const py::dict& entry, const py::set& allowed) {
    // Works on a snapshot list of the keys. The returned set has no order, so callers sort it
    // through sorted_joined before putting it in a message.
    PyObject* k = PyDict_Keys(entry.ptr());
    if (k == nullptr) throw py::error_already_set();
    py::list keys = py::reinterpret_steal<py::list>(k);
    py::set unknown;
    for (py::handle key : keys) {
        int in = PySet_Contains(allowed.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) unknown.add(key);
    }
    return unknown;
}

// Unlike entry_get, this tells an absent key apart from one whose value is None.
bool has_key(const py::dict& entry, const char* key) {
    py::str k(key);
    int in = PyDict_Contains(entry.ptr(), k.ptr());
    if (in < 0) throw py::error_already_set();
    return in != 0;
}

// Uses PyObject_SetItem, so the model description may be any mapping that supports item
// assignment, not only a dict.
void set_key(py::handle mapping, const char* key, py::handle value) {
    py::str k(key);
    if (PyObject_SetItem(mapping.ptr(), k.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The nested `ensure_entry`: a plain-dict copy of a specification.
py::dict ensure_entry(const Call& c, py::handle spec) {
    // Dict subclasses pass this test, and `dict(spec)` then turns them into a plain dict. The copy
    // is shallow, so nested values such as a `hyper` block stay shared with the caller until they
    // are replaced.
    if (!PyDict_Check(spec.ptr())) refuse(c, kNotADict);
    PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), spec.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// The nested `_is_spde_object`: only the class name counts, so the SPDE
// package need not be importable here.
bool is_spde_object(py::handle obj) {
    // The test looks only at the exact type's `__name__`. A subclass with another name does not
    // count, while any class named SPDE2PcMatern does.
    py::object name = py::type::handle_of(obj).attr("__name__");
    return corvel::compare(name, py::str("SPDE2PcMatern"), Py_EQ);
}

py::list collect_entries(const Call& c, const py::object& random_block) {
    py::list entries;
    // A dict with a "model" key is one specification, not a mapping of labels. For example,
    // {"model": "iid", "id": "g"} yields one entry, while {"g": {"model": "iid"}} yields an entry
    // with id "g".
    if (PyDict_Check(random_block.ptr()) && !corvel::contains(random_block, py::str("model"))) {
        // Mapping form: the label names the term unless it carries an id or a covariate.
        for (py::handle pair : py::iter(random_block.attr("items")())) {
            auto [label, spec] = unpack_pair(pair);
            py::dict spec_dict = ensure_entry(c, spec);
            // The label is filled in only when both id and covariate are None or absent. An
            // explicit `id: None` is therefore replaced by the label.
            if (entry_get(spec_dict, "id").is_none() && entry_get(spec_dict, "covariate").is_none()) {
                spec_dict["id"] = label;
            }
            entries.append(spec_dict);
        }
        return entries;
    }
    // Only list and tuple elements are split out. Any other value is taken as a single
    // specification, and ensure_entry refuses it if it is not a dict. An empty list yields no
    // entries, which the caller refuses.
    if (PyList_Check(random_block.ptr()) || PyTuple_Check(random_block.ptr())) {
        for (py::handle spec : py::iter(random_block)) entries.append(ensure_entry(c, spec));
    } else {
        entries.append(ensure_entry(c, random_block));
    }
    return entries;
}

bool is_valid_projection(const Call& c, const py::object& A_local) {
    try {
        py::module_ np = py::module_::import("numpy");
        // PyObject_IsInstance returns -1 on error, and comparing with 1 lets that case fall
        // through to the pending-error check below. Of the errors here, only ImportError is
        // swallowed, and it falls back to the sparse test.
        if (PyObject_IsInstance(A_local.ptr(), np.attr("ndarray").ptr()) == 1 &&
            corvel::compare(A_local.attr("ndim"), py::int_(2), Py_EQ)) {
            return true;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    // Short-circuits, so the `sp` global is not touched when `_HAVE_SCIPY` is falsy.
    return truthy(c.global("_HAVE_SCIPY")) && truthy(c.global("sp").attr("issparse")(A_local));
}

// SPDE terms: a projection matrix and an id, nothing else is looked at.
void check_spde_entry(const Call& c, py::dict& entry) {
    // An entry is held to the SPDE rules either when its model is such an object or when it
    // already carries a truthy `__spde_object__` flag.
    if (!is_spde_object(entry_get(entry, "model")) && !truthy(entry_get(entry, "__spde_object__"))) return;

    py::set allowed;
    for (const char* key : allowed_spde_keys) allowed.add(py::str(key));
    py::set unknown = keys_outside(entry, allowed);
    if (!unknown.empty()) {
        refuse(c, "corvel safety check: SPDE random effects only allow keys {id, model, A.local}; found unexpected: " +
                      sorted_joined(unknown) + ".");
    }
    if (!has_key(entry, "id")) refuse(c, "corvel safety check: SPDE random effects require an 'id' key.");
    if (!has_key(entry, "A.local")) {
        refuse(c, "corvel safety check: SPDE random effects require an 'A.local' projection matrix.");
    }
    if (!is_valid_projection(c, entry_get(entry, "A.local"))) {
        refuse(c, "corvel safety check: SPDE 'A.local' must be a 2D array or sparse matrix.");
    }
    // The flag makes the later per-model loop skip this entry.
    entry["__spde_object__"] = py::bool_(true);
}

bool math_test(const Call& c, const char* function, py::handle value) {
    return truthy(c.global("math").attr(function)(value));
}

// A clinear range is (low, high) with low < high; the engine cannot take an
// infinite low with a finite high.
void check_clinear_range(const Call& c, const py::dict& entry) {
    // A range that is absent or None is not checked at all.
    py::object rng = entry_get(entry, "range");
    if (rng.is_none()) return;
    const bool pair_like = PyList_Check(rng.ptr()) || PyTuple_Check(rng.ptr());
    // PyObject_Size can fail on a list or tuple subclass. That error is re-raised instead of being
    // reported as a shape refusal.
    if (!pair_like || PyObject_Size(rng.ptr()) != 2) {
        if (PyErr_Occurred()) throw py::error_already_set();
        refuse(c, "corvel safety check: clinear 'range' must be a two-value sequence (low, high).");
    }
    auto [low, high] = refuse_on_error(c, "corvel safety check: clinear 'range' entries must be numeric.", [&] {
        py::object lo = float_of(item(rng, 0));
        py::object hi = float_of(item(rng, 1));
        return std::make_pair(std::move(lo), std::move(hi));
    });
    // Reading the doubles directly is possible because float_of returned float objects.
    const double lo = PyFloat_AS_DOUBLE(low.ptr());
    const double hi = PyFloat_AS_DOUBLE(high.ptr());
    // `!(lo < hi)` already rejects NaN as well as (1, 1) and (2, 1). The isnan tests state that
    // rule outright.
    if (!(lo < hi) || math_test(c, "isnan", low) || math_test(c, "isnan", high)) {
        refuse(c, "corvel safety check: clinear 'range' requires low < high (NaN not allowed).");
    }
    // The `lo < 0` test separates -inf from +inf. So (-inf, 5) is refused, while (-inf, inf) and
    // (0, inf) pass because an infinite high is not finite.
    const bool low_inf = math_test(c, "isinf", low) && lo < 0;
    const bool high_finite = math_test(c, "isfinite", high);
    if (low_inf && high_finite) {
        refuse(c, "corvel safety check: clinear 'range' with (-Inf, high) where high is finite is not supported by "
                  "R-VESK. Use (low, Inf), (low, high) both finite, or (-Inf, Inf).");
    }
}

// The allowed row that `model_name` names (as a dictionary lookup finds it).
const ModelKeys& row_of(py::handle model_name) {
    for (const ModelKeys& row : allowed_keys_per_model()) {
        // Returns the first row whose name equals `model_name`. With no match it raises KeyError
        // carrying the name, as a dict lookup would.
        if (corvel::compare(model_name, py::str(row.model), Py_EQ)) return row;
    }
    PyErr_SetObject(PyExc_KeyError, model_name.ptr());
    throw py::error_already_set();
}

void check_entry(const Call& c, py::dict& entry, const py::set& allowed_models) {
    // A missing model falls back to an empty string before normalisation. A `-1` from
    // PySet_Contains, for example on an unhashable name, propagates as that error rather than as a
    // refusal.
    py::object model_name = normalized_name(entry_get(entry, "model", py::str("")));
    int allowed = PySet_Contains(allowed_models.ptr(), model_name.ptr());
    if (allowed < 0) throw py::error_already_set();
    if (!allowed) {
        refuse(c, "corvel safety check: random effects currently support only model in " +
                      sorted_joined(allowed_models) + ".");
    }
    const ModelKeys& row = row_of(model_name);
    // `model`, the row's own name, drives the string dispatch below. `model_name` is used only in
    // messages.
    const std::string model = row.model;

    py::set allowed_keys = text_set(row.keys);
    py::set unknown = keys_outside(entry, allowed_keys);
    if (!unknown.empty()) {
        const std::string unknown_text = sorted_joined(unknown);
        refuse(c, "corvel safety check: unknown key(s) " + unknown_text + " for '" + shown(model_name) +
                      "' random effect. Allowed keys: " + sorted_joined(allowed_keys) + ".");
    }

    py::object id = entry_get(entry, "id");
    // A falsy id such as None, "" or 0 falls back to the covariate. For example, {"model":
    // "linear", "covariate": "x"} receives id "x".
    py::object ident = truthy(id) ? id : entry_get(entry, "covariate");
    if (ident.is_none()) {
        refuse(c, "corvel safety check: random effects must include an 'id' (or 'covariate' for linear/clinear "
                  "models).");
    }
    // The id is written only when the key is absent, so an explicit falsy id that passed through
    // the covariate is kept as given.
    if (!has_key(entry, "id")) entry["id"] = ident;

    // The order matters: the range and structure rules only read the entry, while
    // normalize_random_hyper replaces `entry["hyper"]`, so it runs last.
    if (model == "clinear") check_clinear_range(c, entry);
    check_model_structure(c, entry, model);
    normalize_random_hyper(c, entry, model_name, model);
}

}  // namespace

void enforce_random_structure(const Call& c, const py::dict& kwargs) {
    py::object model = model_description(kwargs);
    // No model description, or one without `random`, leaves the call with nothing to check or
    // write.
    if (model.is_none()) return;
    py::object random_block = model.attr("get")("random");
    if (random_block.is_none()) return;

    py::list entries = collect_entries(c, random_block);
    if (entries.empty()) refuse(c, "corvel safety check: empty random-effect specification is not allowed.");

    // Every SPDE term is judged before any other term's model or keys.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        // The entry is borrowed from the list, which owns it. check_spde_entry changes this same
        // dict, so the flag it sets is visible to the loop below.
        py::dict entry = py::reinterpret_borrow<py::dict>(PyList_GET_ITEM(entries.ptr(), i));
        check_spde_entry(c, entry);
    }

    py::set allowed_models;
    for (const ModelKeys& row : allowed_keys_per_model()) allowed_models.add(py::str(row.model));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::dict entry = py::reinterpret_borrow<py::dict>(PyList_GET_ITEM(entries.ptr(), i));
        // Entries flagged as SPDE skip the model, key and hyper checks entirely.
        if (truthy(entry_get(entry, "__spde_object__"))) continue;
        check_entry(c, entry, allowed_models);
    }

    // The list holds fresh copies, so the caller's own specification dicts are left unmodified. In
    // the mapping form, the labels survive only as ids.
    set_key(model, "random", entries);
}

namespace defs {

void enforce_random_structure(py::module_& m) {
    corvel::def(m, {"enforce_random_structure", std::nullopt, {snapshot_param()}, "None"},
                [](const Call& c) {
                    // The Python-facing function returns None. Its only effects are the write-back
                    // or a refusal.
                    safety::enforce_random_structure(c, snapshot_arg(c));
                    return py::none();
                });
}

}  // namespace defs

}  // namespace corvel::safety

// Random-effect terms of the model description: collected from every
// accepted shape into plain-dictionary copies, SPDE terms checked apart, then
// per term the allowed model, its keys, the identifier, the clinear range,
// the structure rules and the hyperparameter block.  Only when every term
// passes does the list of copies replace the caller's `random`.
#include "_safety/safety.hpp"

#include <string>
#include <utility>
#include <vector>

namespace corvel::safety {

namespace {

// Every shape of `random` that `dict_copy` must turn into a plain dictionary uses this one refusal
// text.
constexpr const char* kNotADict = "corvel safety check: random effect specifications must be dicts.";

// Keys an entry of each allowed model may carry (as the refusal lists them).
struct ModelKeys {
    // Compared with the normalized model name by `row_of` and copied into `check_entry`'s `model`,
    // so it is also the text that the structure rules and `normalize_random_hyper` receive.
    const char* model;
    // Every key an entry of this model may carry; any other key is refused, and the refusal lists
    // these keys sorted.
    std::vector<const char*> keys;
};

// Built once on first call and shared after that. It feeds both the set of allowed models and
// `row_of`, so adding a row here admits a new model and gives it its keys in one step.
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

// An SPDE object is known by its class name alone, so the SPDE package need
// not be importable here.
bool is_spde_object(py::handle obj) {
    // Only the exact class name counts, so an instance of a subclass with another `__name__` is
    // not taken for an SPDE object.
    py::object name = py::type::handle_of(obj).attr("__name__");
    return equals(name, "SPDE2PcMatern");
}

// A dict without a "model" key is read as label → spec. A dict with "model" is one term, and a
// list or tuple gives one term per item. Anything else is handed to `dict_copy` as a single term.
// For example, {"region": {"model": "iid"}} yields [{"model": "iid", "id": "region"}].
py::list collect_entries(const Call& c, const py::object& random_block) {
    py::list entries;
    if (PyDict_Check(random_block.ptr()) && !corvel::contains(random_block, py::str("model"))) {
        // Mapping form: the label names the term unless it carries an id or a covariate.
        for (py::handle pair : paced(random_block.attr("items")())) {
            auto [label, spec] = unpack_pair(pair);
            py::dict spec_dict = dict_copy(c, kNotADict, spec);
            // The label fills `id` only when both `id` and `covariate` are absent or None, so a
            // linear term keyed by its covariate keeps no extra id.
            if (mapping_get(spec_dict, "id").is_none() && mapping_get(spec_dict, "covariate").is_none()) {
                spec_dict["id"] = label;
            }
            entries.append(spec_dict);
        }
        return entries;
    }
    if (PyList_Check(random_block.ptr()) || PyTuple_Check(random_block.ptr())) {
        for (py::handle spec : paced(random_block)) entries.append(dict_copy(c, kNotADict, spec));
    } else {
        entries.append(dict_copy(c, kNotADict, random_block));
    }
    return entries;
}

// True for a two-dimensional numpy array. If numpy cannot be imported, the sparse test below still
// decides, but any other error propagates.
bool is_valid_projection(const Call& c, const py::object& A_local) {
    try {
        py::module_ np = py::module_::import("numpy");
        if (PyObject_IsInstance(A_local.ptr(), np.attr("ndarray").ptr()) == 1 &&
            corvel::compare(A_local.attr("ndim"), py::int_(2), Py_EQ)) {
            return true;
        }
        // A failed isinstance leaves a Python error set and returns -1 instead of 1, so that error
        // is raised here rather than passing silently into the sparse test.
        if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return truthy(c.global("_HAVE_SCIPY")) && truthy(c.global("sp").attr("issparse")(A_local));
}

// SPDE terms: a projection matrix and an id, nothing else is looked at.
void check_spde_entry(const Call& c, py::dict& entry) {
    // A term that has neither an SPDE model object nor a truthy `__spde_object__` flag is left for
    // `check_entry`.
    if (!is_spde_object(mapping_get(entry, "model")) && !truthy(mapping_get(entry, "__spde_object__"))) return;

    py::set unknown = keys_outside(entry, text_set(allowed_spde_keys));
    if (!unknown.empty()) {
        refuse(c, "corvel safety check: SPDE random effects only allow keys {id, model, A.local}; found unexpected: " +
                      sorted_joined(unknown) + ".");
    }
    if (!mapping_has(entry, "id")) refuse(c, "corvel safety check: SPDE random effects require an 'id' key.");
    if (!mapping_has(entry, "A.local")) {
        refuse(c, "corvel safety check: SPDE random effects require an 'A.local' projection matrix.");
    }
    if (!is_valid_projection(c, mapping_get(entry, "A.local"))) {
        refuse(c, "corvel safety check: SPDE 'A.local' must be a 2D array or sparse matrix.");
    }
    // Marks the copy so that the main loop skips it, and the flag is kept in the list that
    // replaces `random`.
    entry["__spde_object__"] = py::bool_(true);
}

// A clinear range is (low, high) with low < high; the engine cannot take an
// infinite low with a finite high.
void check_clinear_range(const Call& c, const py::dict& entry) {
    py::object rng = mapping_get(entry, "range");
    if (rng.is_none()) return;
    const bool pair_like = PyList_Check(rng.ptr()) || PyTuple_Check(rng.ptr());
    if (!pair_like || PyObject_Size(rng.ptr()) != 2) {
        if (PyErr_Occurred()) throw py::error_already_set();
        refuse(c, "corvel safety check: clinear 'range' must be a two-value sequence (low, high).");
    }
    // Low is converted before high. The first entry that cannot be converted ends the check with
    // the numeric refusal.
    const auto [lo, hi] = refuse_on_error(c, "corvel safety check: clinear 'range' entries must be numeric.", [&] {
        const double low = float_value(item(rng, 0));
        return std::make_pair(low, float_value(item(rng, 1)));
    });
    Math math(c);
    // `!(lo < hi)` also refuses equal bounds: (3, 3) fails, and so does (5, 1).
    if (!(lo < hi) || math.isnan(lo) || math.isnan(hi)) {
        refuse(c, "corvel safety check: clinear 'range' requires low < high (NaN not allowed).");
    }
    // (-inf, 5) is refused, while (-inf, inf), (0, inf) and (0, 5) pass on to the later checks.
    const bool low_inf = math.isinf(lo) && lo < 0;
    const bool high_finite = math.isfinite(hi);
    if (low_inf && high_finite) {
        refuse(c,
               "corvel safety check: clinear 'range' with (-Inf, high) where high is finite is not supported by "
               "R-VESK. Use (low, Inf), (low, high) both finite, or (-Inf, Inf).");
    }
}

// The allowed row that `model_name` names (as a dictionary lookup finds it).
const ModelKeys& row_of(py::handle model_name) {
    // A linear search over the rows. A name that matches no row raises KeyError carrying that
    // name.
    for (const ModelKeys& row : allowed_keys_per_model()) {
        if (equals(model_name, row.model)) return row;
    }
    PyErr_SetObject(PyExc_KeyError, model_name.ptr());
    throw py::error_already_set();
}

void check_entry(const Call& c, py::dict& entry, const py::set& allowed_models) {
    py::object model_name = normalized_name(mapping_get(entry, "model", py::str("")));
    if (!corvel::contains(allowed_models, model_name)) {
        refuse(c, "corvel safety check: random effects currently support only model in " +
                      sorted_joined(allowed_models) + ".");
    }
    const ModelKeys& row = row_of(model_name);
    // The row's own text is used from here on, not the user's spelling of the model.
    const std::string model = row.model;

    py::set allowed_keys = text_set(row.keys);
    py::set unknown = keys_outside(entry, allowed_keys);
    if (!unknown.empty()) {
        const std::string unknown_text = sorted_joined(unknown);
        refuse(c, "corvel safety check: unknown key(s) " + unknown_text + " for '" + shown(model_name) +
                      "' random effect. Allowed keys: " + sorted_joined(allowed_keys) + ".");
    }

    py::object id = mapping_get(entry, "id");
    // The id is used only when truthy, so an id of 0 or "" falls back to `covariate`. That id key
    // is still present, so it is not overwritten below.
    py::object ident = truthy(id) ? id : mapping_get(entry, "covariate");
    if (ident.is_none()) {
        refuse(c,
               "corvel safety check: random effects must include an 'id' (or 'covariate' for linear/clinear "
               "models).");
    }
    // Only a missing key is filled: an entry with just a covariate gets `id` equal to that
    // covariate.
    if (!mapping_has(entry, "id")) entry["id"] = ident;

    // The range check runs before the structure rules and the hyperparameter block, so a bad range
    // is reported first.
    if (model == "clinear") check_clinear_range(c, entry);
    check_model_structure(c, entry, model);
    normalize_random_hyper(c, entry, model_name, model);
}

}  // namespace

void enforce_random_structure(const Call& c, const py::dict& kwargs) {
    py::object model = model_description(kwargs);
    if (model.is_none()) return;
    py::object random_block = model.attr("get")("random");
    if (random_block.is_none()) return;

    py::list entries = collect_entries(c, random_block);
    // An empty list or tuple is refused, and so is an empty dict, because it takes the mapping
    // form and yields no terms.
    if (entries.empty()) refuse(c, "corvel safety check: empty random-effect specification is not allowed.");

    // Every SPDE term is judged before any other term's model or keys.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        // A borrowed reference to the list's own dict, so the marks and ids written by the checks
        // land in `entries`.
        py::dict entry = py::reinterpret_borrow<py::dict>(PyList_GET_ITEM(entries.ptr(), i));
        check_spde_entry(c, entry);
    }

    py::set allowed_models;
    // Built from the same rows as `row_of`, so a name that passes this membership test also has a
    // row there.
    for (const ModelKeys& row : allowed_keys_per_model()) allowed_models.add(py::str(row.model));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::dict entry = py::reinterpret_borrow<py::dict>(PyList_GET_ITEM(entries.ptr(), i));
        // A term marked by `check_spde_entry`, or one whose flag was already truthy, skips the
        // model and key checks.
        if (truthy(mapping_get(entry, "__spde_object__"))) continue;
        check_entry(c, entry, allowed_models);
    }

    // This step is reached only when no refusal was raised, so a refused request leaves the
    // caller's `random` as it was.
    mapping_set(model, "random", entries);
}

}  // namespace corvel::safety

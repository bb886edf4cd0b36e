// The family allow-list and the normalisers of family names, links and flags.
#include "_safety/safety.hpp"

namespace corvel::safety {

py::tuple family_allow_list() {
    static const char* const names[] = {
        "gaussian",   "poisson",       "binomial",     "xbinomial",   "gamma",           "nbinomial",
        "nbinomial2", "beta",          "betabinomial", "exponential", "exponentialsurv", "gammasurv",
        "lognormal",  "lognormalsurv", "logistic",     "loglogistic", "loglogisticsurv", "sn",
        "t",          "weibull",       "weibullsurv",
    };
    py::tuple out(std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) out[i] = py::str(names[i]);
    return out;
}

py::list normalize_family_spec(py::handle family) {
    py::list out;
    if (family.is_none()) return out;
    PyObject* f = family.ptr();
    if (PyList_Check(f) || PyTuple_Check(f) || PySet_Check(f)) {
        for (py::handle name : paced(family)) {
            if (!name.is_none()) out.append(normalized_name(name));
        }
    } else {
        // Text, mappings, frozen sets and every other value name one family.
        out.append(normalized_name(family));
    }
    return out;
}

py::object normalize_link_value(py::handle link_val) {
    if (link_val.is_none()) return py::none();
    if (PyDict_Check(link_val.ptr())) {
        py::object model = link_val.attr("get")("model");
        if (model.is_none()) return py::none();
        return normalized_name(model);
    }
    return normalized_name(link_val);
}

bool is_truthy(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        static const char* const yes[] = {"1", "true", "yes", "y", "on", "t"};
        return equals_any(value.attr("strip")().attr("lower")(), yes);
    }
    return truthy(value);
}

py::tuple enforce_allowed_family(const Call& c, const py::dict& kwargs, py::handle allowed) {
    // Built before `family` is looked at, so a bad `allowed` fails on its own.
    py::set allowed_set;
    for (py::handle name : paced(allowed)) allowed_set.add(normalized_name(name));

    if (!kwargs.contains("family")) refuse(c, "corvel safety check: please pass the 'family' argument explicitly.");
    py::object family = kwargs["family"];
    py::list requested =
        corvel::steal_or_throw<py::list>(PySequence_List(c.call("_normalize_family_spec", family).ptr()));
    if (requested.empty()) refuse(c, "corvel safety check: 'family' may not be empty.");

    py::set unsupported = outside(requested, allowed_set);
    if (!unsupported.empty()) {
        refuse(c, "corvel safety check: unsupported family requested: " + sorted_joined(unsupported) + ". Only " +
                      sorted_joined(allowed_set) + " allowed.");
    }
    return py::tuple(requested);
}

}  // namespace corvel::safety

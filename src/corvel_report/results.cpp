// Result objects and run directories turned into the results dictionary.
#include "common/checks.hpp"
#include "common/pyutil.hpp"
#include "corvel_report/report.hpp"

namespace corvel::report {

using namespace pybind11::literals;

// Calls isinstance against the module's Mapping global through the C API. A negative result means
// the check itself raised, and that Python error is rethrown rather than read as false.
bool is_mapping(const Call& c, py::handle value) {
    py::object mapping = c.global("Mapping");
    const int r = PyObject_IsInstance(value.ptr(), mapping.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Anything that is not a mapping gives None, so a caller can pass any entry and get a missing
// block instead of an attribute error. A mapping without the key also gives None through get.
py::object block_of(const Call& c, py::handle results, const char* key) {
    if (!is_mapping(c, results)) return py::none();
    return results.attr("get")(key);
}

py::object join_path(const Call& c, py::handle out_dir, py::handle name) {
    // Wraps out_dir in the module's Path and joins with the / operator, so name may be a string or
    // a path.
    return c.global("Path")(out_dir) / py::reinterpret_borrow<py::object>(name);
}

void make_dirs(const Call& c, py::handle out_dir) { c.global("os").attr("makedirs")(out_dir, "exist_ok"_a = true); }

// error names a module global that holds the exception class raised with message.
void user_error(const Call& c, const char* error, const std::string& message) {
    corvel::raise(c.global(error), message);
}

namespace {

// entry.args.get("vesk_dir"); a result object whose args cannot answer has
// no run directory.
py::object run_dir_of(py::handle entry) {
    try {
        return entry.attr("args").attr("get")("vesk_dir");
    } catch (py::error_already_set& e) {
        // Only errors that corvel::recoverable accepts mean "no run directory"; any other error
        // propagates.
        if (!corvel::recoverable(e)) throw;
        return py::none();
    }
}

// from collect import collect_vesk_results
py::object collector() { return corvel::import_from("collect", "collect_vesk_results"); }

}  // namespace

py::object is_result_like(const Call& c) {
    for (const char* name : {"results", "summary_fixed", "marginals_fixed"}) {
        if (has_attr(c["obj"], name)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object ensure_results(const Call& c) {
    py::handle entry = c["entry"];
    const py::bool_ debug(truthy(c["debug"]));
    py::object collected;
    // Goes through the module's _is_result_like global, so rebinding that name changes which
    // entries count as result objects.
    if (truthy(c.global("_is_result_like")(entry))) {
        py::object held = attr_or_null(entry, "results");
        if (held && !held.is_none()) {
            // A copy, so the caller may add keys without touching the result object.
            py::object again = entry.attr("results");
            // Calling the dict type is dict(results): a new top-level dict whose values are still
            // shared with the result object.
            py::object copy = py::reinterpret_steal<py::object>(
                PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), again.ptr()));
            if (!copy) throw py::error_already_set();
            return copy;
        }
        py::object vesk_dir = run_dir_of(entry);
        // Both None and an empty string stop here.
        if (!truthy(vesk_dir)) {
            throw py::value_error("Result object has no collected results and no vesk_dir to collect from.");
        }
        // A result object's own directory is collected with allow_parent=False; any other entry is
        // collected from str(entry) with allow_parent=True.
        collected = collector()(vesk_dir, "allow_parent"_a = false, "debug"_a = debug);
    } else {
        py::object collect = collector();
        py::object text = py::reinterpret_steal<py::object>(PyObject_Str(entry.ptr()));
        if (!text) throw py::error_already_set();
        collected = collect(text, "allow_parent"_a = true, "debug"_a = debug);
    }
    // A non-dict outcome, None included, is raised as the module's NO_RESULTS user error before
    // require_result checks the type.
    if (!PyDict_Check(collected.ptr())) user_error(c, NO_RESULTS, "collect_vesk_results returned no results.");
    corvel::require_result(collected, &PyDict_Type);
    return collected;
}

}  // namespace corvel::report

// corvel.corvel_report: report functions and the report command.
#include "common/function.hpp"
#include "common/module.hpp"
#include "common/pyutil.hpp"
#include "corvel_report/report.hpp"

#include <vector>

namespace cr = corvel::report;
using corvel::arg;
using corvel::kwonly;
using corvel::Type;

namespace {

const char* const MODULE_DOC = R"(Reporting helpers for Corvel results.

Functions that visualise and tabulate the results of a Corvel run without
affecting the run's own outputs (Model.ini, data.files, results.files):
marginal-density plots and clean summary tables.

Quick use::

    from corvel import corvel
    from corvel.corvel_report import (ensure_results, plot_fixed_marginals,
                                      save_fixed_marginals_grid,
                                      save_summary_tables)

    res = corvel(..., collect=True)      # collect the results; not a dry run
    results = ensure_results(res)
    fig = plot_fixed_marginals(results)
    save_fixed_marginals_grid(results, out_dir='reports')
    save_summary_tables(results, out_dir='reports')

Command line::

    python -m corvel.corvel_report --model path/to/vesk.model.XXXX --out reports --which fixed hyper

collects the results of that run directory and writes the fixed-effect and
hyperparameter plots and tables under ``reports``; the run folders are left
untouched.
)";

const char* const ENSURE_RESULTS_DOC = R"(Normalise a Corvel result or a VESK run directory into a plain dict with
the keys that ``collect_vesk_results`` produces.

Accepts either:
  - a ``CorvelResult`` instance (with its results already collected or not);
  - a path to a ``vesk.model*`` directory or to its parent directory.
)";

const char* const SAVE_SUMMARY_TABLES_DOC = R"(Save CSV and HTML tables for the requested blocks (fixed, hyper) into
``out_dir``.  Returns the list of written files.
)";

// Annotation text only; it appears in the declared signatures that several functions share.
const char* const RESULTS_T = "Mapping[str, Any]";
const char* const OUT_DIR_T = "Union[str, os.PathLike]";
const char* const NAMES_T = "Optional[Sequence[str]]";

// Builds the None default used by the optional parameters below.
py::object none() { return py::none(); }

// The user errors of report.hpp.  They carry their base's name and print as
// it does ("RuntimeError: ..." at the end of a traceback), so only a test of
// the type tells them apart.
struct UserError {
    // Name under which the class is stored in the module, taken from report.hpp.
    const char* attribute;
    // Builtin exception class to derive from, such as PyExc_RuntimeError.
    PyObject* base;
    const char* doc;
};

// A user error pickles (and copies) as its builtin base with the same
// arguments and attributes: pickle finds a class by its name, and these
// classes are named as the builtins.  An error sent back from a process
// pool, a queue or a copy is then the documented RuntimeError or
// ValueError, with its message; only in the process that raised it does
// the console tell it from a fault.
PyObject* reduce_user_error(PyObject* self, PyObject*) {
    // Walks up past heap types to the first static type, so a subclass made by define_user_error
    // reduces to its builtin base; for _FormatError that gives ValueError.
    PyTypeObject* base = Py_TYPE(self);
    while (base->tp_flags & Py_TPFLAGS_HEAPTYPE) base = base->tp_base;
    PyObject* args = PyObject_GetAttrString(self, "args");
    if (args == nullptr) return nullptr;
    // Gets the instance's attribute dict, so attributes set on the error survive the copy as
    // reduce state.
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) {
        Py_DECREF(args);
        return nullptr;
    }
    // The state item is added only when there are attributes, so an error without them reduces to
    // the plain (base, args) pair.
    PyObject* reduced =
        PyDict_GET_SIZE(dict) > 0 ? Py_BuildValue("(OOO)", base, args, dict) : Py_BuildValue("(OO)", base, args);
    Py_DECREF(args);
    Py_DECREF(dict);
    return reduced;
}

// The __reduce__ slot definition; METH_NOARGS matches the unused second parameter of
// reduce_user_error.
PyMethodDef reduce_user_error_def = {"__reduce__", reduce_user_error, METH_NOARGS, nullptr};

void define_user_error(py::module_& m, const UserError& error) {
    // The "builtins." prefix gives the class the module builtins and the base's own name, e.g.
    // "RuntimeError", which is what lets pickle resolve it to the builtin.
    const std::string name = std::string("builtins.") + PyExceptionClass_Name(error.base);
    py::object cls = corvel::steal_or_throw(PyErr_NewExceptionWithDoc(name.c_str(), error.doc, error.base, nullptr));
    // A method descriptor on the new class, so instances call reduce_user_error with themselves as
    // self.
    py::object reduce =
        corvel::steal_or_throw(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &reduce_user_error_def));
    // Assigned after creation, because PyErr_NewExceptionWithDoc takes no method table.
    cls.attr("__reduce__") = reduce;
    m.attr(error.attribute) = cls;
}

}  // namespace

CORVEL_MODULE(corvel_report, m) {
    m.doc() = MODULE_DOC;

    // Modules and typing names are stored as module attributes, because the function bodies read
    // them through the call and the annotation strings name them.
    m.attr("os") = py::module_::import("os");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Mapping", "Optional", "Sequence", "Tuple", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = py::module_::import("numpy");
    // Tables and figures are optional extras: the module loads without them
    // and the functions that need one say so when called.
    m.attr("pd") = corvel::try_import("pandas");
    m.attr("plt") = corvel::try_import("matplotlib.pyplot");

    // One entry per error name in report.hpp; the docs become the classes' docstrings.
    const UserError user_errors[] = {
        {cr::MISSING_LIBRARY, PyExc_RuntimeError, "pandas or matplotlib is missing."},
        {cr::NO_RESULTS, PyExc_RuntimeError, "The collector found no results."},
        {cr::NO_FIXED_MARGINALS, PyExc_ValueError, "The results hold no fixed-effect marginals to plot."},
        {cr::BAD_FORMAT, PyExc_ValueError, "An image format that cannot be written."},
    };
    for (const UserError& error : user_errors) define_user_error(m, error);

    // One shared int object for every digits default, captured by reference in the lambda below.
    const py::int_ digits_default(3);
    // Declared parameters that several functions share.
    const auto digits = [&] { return kwonly("digits", digits_default, "int").is(Type::int_); };
    const auto ncols = [] { return kwonly("ncols", py::int_(3), "int").is(Type::int_); };
    const auto fmt = [] { return kwonly("fmt", py::str("png"), "str").is(Type::str); };
    const auto dpi = [] { return kwonly("dpi", py::int_(150), "int").is(Type::int_); };
    // One body serves both functions that save a figure per marginal.
    const auto individual_params = [&]() -> std::vector<corvel::Param> {
        return {arg("results", RESULTS_T), kwonly("out_dir", OUT_DIR_T), kwonly("names", none(), NAMES_T), fmt(),
                dpi()};
    };

    // Each declaration gives a name, a docstring (nullopt for none), parameters and a return
    // annotation; names starting with an underscore are helpers that other functions reach through
    // the module.
    corvel::def(m, {"_is_result_like", std::nullopt, {arg("obj", "Any")}, "bool"}, cr::is_result_like);
    corvel::def(m,
                {"ensure_results",
                 ENSURE_RESULTS_DOC,
                 {arg("entry", "Union[str, os.PathLike, Any]"), kwonly("debug", py::bool_(false), "bool")},
                 "Dict[str, Any]"},
                cr::ensure_results);

    // The digits default of 3 is shared by the three table functions.
    corvel::def(m, {"_fmt_df", std::nullopt, {arg("df", "'pd.DataFrame'"), digits()}, "'pd.DataFrame'"}, cr::fmt_df);
    corvel::def(m,
                {"summary_fixed_df", std::nullopt, {arg("results", RESULTS_T), digits()}, "Optional['pd.DataFrame']"},
                cr::summary_fixed_df);
    corvel::def(m,
                {"summary_hyper_df", std::nullopt, {arg("results", RESULTS_T), digits()}, "Optional['pd.DataFrame']"},
                cr::summary_hyper_df);
    corvel::def(m,
                {"save_summary_tables",
                 SAVE_SUMMARY_TABLES_DOC,
                 {arg("results", RESULTS_T), kwonly("out_dir", OUT_DIR_T),
                  kwonly("include", py::make_tuple("fixed", "hyper"), "Sequence[str]"), digits()},
                 "List[Path]"},
                cr::save_summary_tables);

    // sanitize reads the name's code points straight from the str object, so its argument is
    // declared as a str.
    corvel::def(m, {"_sanitize", std::nullopt, {arg("name", "str").is(Type::str)}, "str"}, cr::sanitize);
    corvel::def(
        m,
        {"_plot_xy", std::nullopt, {arg("ax"), arg("xy", "'pd.DataFrame'"), arg("label", "str").is(Type::str)}, "None"},
        cr::plot_xy);
    // figsize defaults to None, and plot_fixed_marginals then sizes the figure from the column and
    // row counts.
    corvel::def(m,
                {"plot_fixed_marginals",
                 std::nullopt,
                 {arg("results", RESULTS_T), kwonly("names", none(), NAMES_T), ncols(),
                  kwonly("figsize", none(), "Optional[Tuple[float, float]]").is(Type::tuple)},
                 "Any"},
                cr::plot_fixed_marginals);
    // Forwards names and ncols to plot_fixed_marginals through the module, leaving figsize at its
    // default.
    corvel::def(m,
                {"save_fixed_marginals_grid",
                 std::nullopt,
                 {arg("results", RESULTS_T), kwonly("out_dir", OUT_DIR_T), kwonly("names", none(), NAMES_T), ncols(),
                  fmt(), dpi()},
                 "Path"},
                cr::save_fixed_marginals_grid);
    // The two per-marginal savers share one parameter list and differ only in the results block
    // they read and the file prefix they use.
    corvel::def(m, {"save_fixed_marginals_individual", std::nullopt, individual_params(), "List[Path]"},
                cr::save_fixed_marginals_individual);
    corvel::def(m, {"save_hyper_marginals_individual", std::nullopt, individual_params(), "List[Path]"},
                cr::save_hyper_marginals_individual);

    // Both take an optional argv; main parses it through _parse_args and returns the exit status.
    corvel::def(m, {"_parse_args", std::nullopt, {arg("argv", none(), "Optional[Sequence[str]]")}}, cr::parse_args);
    corvel::def(m, {"main", std::nullopt, {arg("argv", none(), "Optional[Sequence[str]]")}, "int"}, cr::main);
}

// The report command: `python -m corvel.corvel_report --model RUN --out DIR`.
#include "corvel_report/report.hpp"

namespace corvel::report {

using namespace pybind11::literals;

// Builds a fresh argparse parser on every call; argparse reads sys.argv when c["argv"] is None, so
// the command-line and programmatic paths share this one parser.
py::object parse_args(const Call& c) {
    py::module_ argparse = py::module_::import("argparse");
    py::object parser = argparse.attr("ArgumentParser")(
        "description"_a = "Create plots/tables for Corvel results without altering original outputs.");
    py::object add = parser.attr("add_argument");
    // The builtin int type, borrowed as an object, is argparse's converter, so --dpi and --cols
    // arrive as ints rather than strings.
    py::object as_int = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    add("--model", "required"_a = true, "help"_a = "Path to vesk.model* directory or its parent (latest will be used)");
    add("--out", "required"_a = true, "help"_a = "Output directory for reports");
    // With nargs="*", a bare --which yields an empty list, so main then writes no figures and
    // passes an empty include to the table writer.
    add("--which", "nargs"_a = "*", "choices"_a = py::make_tuple("fixed", "hyper"),
        "default"_a = py::list(py::make_tuple("fixed", "hyper")), "help"_a = "Which blocks to export");
    add("--fmt", "default"_a = "png", "help"_a = "Image format for plots (default: png)");
    add("--dpi", "type"_a = as_int, "default"_a = 150, "help"_a = "DPI for saved images");
    add("--cols", "type"_a = as_int, "default"_a = 3, "help"_a = "Columns in fixed marginals grid");
    return parser.attr("parse_args")(c["argv"]);
}

py::object main(const Call& c) {
    // Each step is looked up as a module global through the call, so rebinding one of them in the
    // module changes what main runs.
    py::object args = c.global("_parse_args")(c["argv"]);
    py::object results = c.global("ensure_results")(args.attr("model"));
    py::object out_dir = c.global("Path")(args.attr("out"));
    // The directory is created before any writer runs, with parents and no error if it already
    // exists.
    out_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object which = args.attr("which");
    if (contains(which, py::str("fixed"))) {
        c.global("save_fixed_marginals_grid")(results, "out_dir"_a = out_dir, "ncols"_a = args.attr("cols"),
                                              "fmt"_a = args.attr("fmt"), "dpi"_a = args.attr("dpi"));
        c.global("save_fixed_marginals_individual")(results, "out_dir"_a = out_dir, "fmt"_a = args.attr("fmt"),
                                                    "dpi"_a = args.attr("dpi"));
    }
    if (contains(which, py::str("hyper"))) {
        c.global("save_hyper_marginals_individual")(results, "out_dir"_a = out_dir, "fmt"_a = args.attr("fmt"),
                                                    "dpi"_a = args.attr("dpi"));
    }
    // Tables are written whatever blocks were chosen, with include limited to the same selection.
    c.global("save_summary_tables")(results, "out_dir"_a = out_dir, "include"_a = which);
    c.global("print")(py::str("Wrote reports to ") + py::str(out_dir));
    // Returns 0 as the exit status on success; failures leave as exceptions.
    return py::int_(0);
}

}  // namespace corvel::report

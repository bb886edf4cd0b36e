// Summary tables: handed out as frames, written as CSV and HTML.
#include "common/checks.hpp"
#include "corvel_report/report.hpp"

#include <string>

namespace corvel::report {

using namespace pybind11::literals;

namespace {

// A float64 holds at most 17 significant decimal digits; more would only
// show the binary expansion's noise.
constexpr long MAX_SHOWN_DIGITS = 17;

// The significant digits a table shows for `digits` (an int of any size):
// 1 to 17.
long shown_digits(py::handle digits) { return static_cast<long>(corvel::clamp_int(digits, 1, MAX_SHOWN_DIGITS)); }

// Renders a number with `digits` significant digits ("{:.<digits>g}").
py::object general_format(long digits) {
    py::str spec("." + std::to_string(digits) + "g");
    return py::cpp_function([spec](py::handle value) {
        PyObject* text = PyObject_Format(value.ptr(), spec.ptr());
        if (text == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    });
}

py::object summary_df(const Call& c, const char* key) {
    py::object digits = c["digits"];  // already an int of any size
    py::object df = block_of(c, c["results"], key);
    if (df.is_none()) return df;
    if (c.global("pd").is_none()) return df;
    return c.global("_fmt_df")(df, "digits"_a = digits);
}

struct TableBlock {
    const char* include_name;
    const char* getter;
    const char* csv;
    const char* html;
};

// Written in this order whatever the order of `include`.
const TableBlock TABLE_BLOCKS[] = {
    {"fixed", "summary_fixed_df", "summary_fixed.csv", "summary_fixed.html"},
    {"hyper", "summary_hyper_df", "summary_hyperpar.csv", "summary_hyperpar.html"},
};

}  // namespace

py::object fmt_df(const Call& c) {
    const long digits = shown_digits(c["digits"]);
    py::object pd = c.global("pd");
    if (pd.is_none()) return c["df"];
    // The float format is in force only while the copy is made: the frame
    // handed out keeps its values and its display.
    py::object context = pd.attr("option_context")("display.float_format", general_format(digits));
    context.attr("__enter__")();
    py::object out;
    try {
        out = c["df"].attr("copy")();
    } catch (py::error_already_set& e) {
        auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::none(); };
        context.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        throw;
    }
    context.attr("__exit__")(py::none(), py::none(), py::none());
    return out;
}

py::object summary_fixed_df(const Call& c) { return summary_df(c, "summary.fixed"); }

py::object summary_hyper_df(const Call& c) { return summary_df(c, "summary.hyperpar"); }

py::object save_summary_tables(const Call& c) {
    py::handle results = c["results"], out_dir = c["out_dir"], include = c["include"];
    py::object digits = c["digits"];
    make_dirs(c, out_dir);
    py::list outs;
    if (c.global("pd").is_none()) user_error(c, MISSING_LIBRARY, "pandas is required to export summary tables.");
    // People read the HTML table: it shows `digits` significant digits.
    // Programs read the CSV: it keeps every digit.
    py::object html_format = general_format(shown_digits(digits));
    for (const TableBlock& block : TABLE_BLOCKS) {
        if (!contains(include, py::str(block.include_name))) continue;
        py::object df = c.global(block.getter)(results, "digits"_a = digits);
        if (df.is_none()) continue;
        py::object p_csv = join_path(c, out_dir, py::str(block.csv));
        py::object p_html = join_path(c, out_dir, py::str(block.html));
        df.attr("to_csv")(p_csv);
        df.attr("to_html")(p_html, "float_format"_a = html_format);
        outs.append(p_csv);
        outs.append(p_html);
    }
    return outs;
}

}  // namespace corvel::report

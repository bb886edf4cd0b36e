// Marginal-density figures: one grid of all fixed effects, and one figure per
// fixed effect or hyperparameter.
#include "common/checks.hpp"
#include "common/numpy_walk.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"
#include "corvel_report/report.hpp"

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace corvel::report {

using namespace pybind11::literals;

namespace {

const char* const CURVE_COLOR = "#0d6efd";

void require_plt(const Call& c, const py::object& plt) {
    if (plt.is_none()) user_error(c, MISSING_LIBRARY, "matplotlib is required for plotting.");
}

// A usable block: a non-empty Mapping.
bool usable_block(const Call& c, py::handle block) { return is_mapping(c, block) && truthy(block); }

// The image format doubles as the file extension, so it must not lead the
// file out of the output directory or cut its name short.
void require_plain_fmt(const Call& c, py::handle fmt) {
    const PyObject* s = fmt.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '/' || ch == '\\' || ch == 0) {
            user_error(
                c, BAD_FORMAT,
                "fmt must be a bare image format without path separators or NUL characters, got " + corvel::repr(fmt));
        }
    }
    // A file name that ends in "." has no extension to Matplotlib, which then
    // saves to that name with its default format's extension appended: the
    // path handed back would name no file.
    if (n == 0 || PyUnicode_READ(kind, data, n - 1) == '.') {
        user_error(c, BAD_FORMAT,
                   "fmt must be a non-empty image format that does not end in '.', got " + corvel::repr(fmt));
    }
}

// Whether Matplotlib has a writer for `fmt`, asked as savefig asks: the
// figure's canvas prints it, or a canvas is registered for it.  Any doubt
// counts as yes.
bool can_write(py::handle fig, py::handle fmt) {
    try {
        py::object lower = fmt.attr("lower")();
        // The builtin hasattr(): only an AttributeError means no.
        py::object method_name = py::str("print_") + lower;
        if (PyObject* method = PyObject_GetAttr(py::object(fig.attr("canvas")).ptr(), method_name.ptr())) {
            Py_DECREF(method);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object registered =
            py::module_::import("matplotlib.backend_bases").attr("get_registered_canvas_class")(lower);
        return !registered.is_none();
    } catch (py::error_already_set& e) {
        if (!corvel::recoverable(e)) throw;
        return true;
    }
}

// fig.savefig(path, dpi=dpi).  Matplotlib refuses a format that it cannot
// write with a plain ValueError; that refusal is raised again, with its
// message, as the module's format error.
void save_figure(const Call& c, py::handle fig, py::handle path, py::handle fmt, py::handle dpi) {
    try {
        fig.attr("savefig")(path, "dpi"_a = dpi);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) || can_write(fig, fmt)) throw;
        corvel::raise(c.global(BAD_FORMAT), py::str(e.value()));
    }
}

// File names (without the extension) already used in one call.  Compared
// after case folding, so two names that differ only in case cannot overwrite
// each other on a case-insensitive file system either.
class UniqueStems {
public:
    py::object claim(const py::object& stem) {
        py::object candidate = stem;
        for (long k = 2; seen(candidate); ++k) candidate = stem + py::str("_" + std::to_string(k));
        used_.add(candidate.attr("casefold")());
        return candidate;
    }

private:
    bool seen(const py::object& candidate) const { return used_.contains(candidate.attr("casefold")()); }
    py::set used_;
};

// plt.close(fig) while `interrupted` (null for a C++ error) ends the call.
// The error that interrupted the figure is the one to report, unless
// closing fails with an error that must not be handled (recoverable()):
// that one passes on, with the interrupted error as its context.
void close_quietly(const py::object& plt, const py::object& fig, const py::error_already_set* interrupted) {
    try {
        plt.attr("close")(fig);
    } catch (py::error_already_set& e) {
        if (corvel::recoverable(e)) return;
        PyObject* error = e.value().ptr();
        if (interrupted != nullptr && error != interrupted->value().ptr()) {
            // As an error raised in an except clause is chained; one that
            // holds a context of its own keeps it.
            py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(error));
            if (!context) {
                PyException_SetContext(error, py::reinterpret_borrow<py::object>(interrupted->value()).release().ptr());
            }
        }
        throw;
    }
}

// One figure per marginal of `key`, saved as <prefix><sanitised name>.<fmt>.
py::object save_individual(const Call& c, const char* key, const char* prefix) {
    py::handle results = c["results"], out_dir = c["out_dir"], names = c["names"];
    py::object fmt = c["fmt"];
    py::object dpi = c["dpi"];
    require_plain_fmt(c, fmt);
    py::object plt = c.global("plt");
    require_plt(c, plt);
    make_dirs(c, out_dir);
    py::object margs = block_of(c, results, key);
    py::list outs;
    if (!usable_block(c, margs)) return outs;

    UniqueStems stems;
    for (py::handle item : py::iter(margs.attr("items")())) {
        auto [name, df_xy] = unpack_pair(item);
        if (!names.is_none() && !contains(names, name)) continue;
        auto [fig, ax] = unpack_pair(plt.attr("subplots")("figsize"_a = py::make_tuple(5.0, 3.2)));
        try {
            c.global("_plot_xy")(ax, df_xy, name);
            fig.attr("tight_layout")();
            py::object stem = py::str(prefix) + c.global("_sanitize")(name);
            py::object file_name = stems.claim(stem) + py::str(".") + fmt;
            py::object p = join_path(c, out_dir, file_name);
            save_figure(c, fig, p, fmt, dpi);
            outs.append(p);
        } catch (py::error_already_set& e) {
            close_quietly(plt, fig, &e);
            throw;
        }
        CORVEL_PASS_FORCED_UNWIND catch (...) {
            close_quietly(plt, fig, nullptr);
            throw;
        }
        plt.attr("close")(fig);
    }
    return outs;
}

}  // namespace

py::object sanitize(const Call& c) {
    PyObject* s = c["name"].ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return py::str("item");
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        const bool keep = Py_UNICODE_ISALNUM(ch) || ch == '-' || ch == '_' || ch == '.';
        out[static_cast<std::size_t>(i)] = keep ? ch : Py_UCS4('_');
    }
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object plot_xy(const Call& c) {
    py::handle ax = c["ax"], xy = c["xy"], label = c["label"];
    py::object np = c.global("np");
    py::object x = corvel::numpy_asarray(np, xy["x"], float_type());
    py::object y = corvel::numpy_asarray(np, xy["y"], float_type());
    ax.attr("plot")(x, y, "lw"_a = 1.6, "color"_a = CURVE_COLOR);
    ax.attr("fill_between")(x, 0, y, "color"_a = CURVE_COLOR, "alpha"_a = 0.12, "linewidth"_a = 0);
    ax.attr("set_title")(label);
    ax.attr("grid")(true, "alpha"_a = 0.2, "linestyle"_a = ":", "linewidth"_a = 0.8);
    return py::none();
}

py::object plot_fixed_marginals(const Call& c) {
    py::handle results = c["results"], names = c["names"];
    // Any size of int: below 1 means one column, beyond a C long saturates.
    long ncols = static_cast<long>(corvel::clamp_int(c["ncols"], 1, LONG_MAX));
    py::object figsize = c["figsize"];
    py::object plt = c.global("plt");
    require_plt(c, plt);
    py::object margs = block_of(c, results, "marginals.fixed");
    if (!usable_block(c, margs)) user_error(c, NO_FIXED_MARGINALS, "No marginals.fixed available to plot.");

    std::vector<std::pair<py::object, py::object>> items;
    for (py::handle item : py::iter(margs.attr("items")())) items.push_back(unpack_pair(item));
    if (!names.is_none()) {
        py::object name_set = py::reinterpret_steal<py::object>(PySet_New(names.ptr()));
        if (!name_set) throw py::error_already_set();
        std::vector<std::pair<py::object, py::object>> kept;
        for (auto& pair : items) {
            if (contains(name_set, pair.first)) kept.push_back(std::move(pair));
        }
        items = std::move(kept);
    }
    const long n = static_cast<long>(items.size());
    if (n == 0) throw py::value_error("Requested names not found in marginals.fixed.");

    const long nrows = (n - 1) / ncols + 1;
    if (figsize.is_none()) figsize = py::make_tuple(4.0 * static_cast<double>(ncols), 2.8 * static_cast<double>(nrows));
    auto [fig, axes] = unpack_pair(
        plt.attr("subplots")("nrows"_a = nrows, "ncols"_a = ncols, "figsize"_a = figsize, "squeeze"_a = false));
    auto axes_at = [&axes = axes, ncols](long idx) {
        py::object row = axes[py::int_(idx / ncols)];
        return py::object(row[py::int_(idx % ncols)]);
    };
    for (long idx = 0; idx < n; ++idx) {
        c.global("_plot_xy")(axes_at(idx), items[static_cast<std::size_t>(idx)].second,
                             items[static_cast<std::size_t>(idx)].first);
    }
    for (long idx = n; idx < nrows * ncols; ++idx) axes_at(idx).attr("axis")("off");
    fig.attr("tight_layout")();
    return fig;
}

py::object save_fixed_marginals_grid(const Call& c) {
    py::handle results = c["results"], out_dir = c["out_dir"], names = c["names"];
    py::object ncols = c["ncols"];
    py::object fmt = c["fmt"];
    py::object dpi = c["dpi"];
    require_plain_fmt(c, fmt);
    make_dirs(c, out_dir);
    py::object fig = c.global("plot_fixed_marginals")(results, "names"_a = names, "ncols"_a = ncols);
    py::object p = join_path(c, out_dir, py::str("marginals_fixed_grid.") + fmt);
    save_figure(c, fig, p, fmt, dpi);
    return p;
}

py::object save_fixed_marginals_individual(const Call& c) {
    return save_individual(c, "marginals.fixed", "marginal_fixed_");
}

py::object save_hyper_marginals_individual(const Call& c) {
    return save_individual(c, "marginals.hyperpar", "marginal_hyper_");
}

}  // namespace corvel::report

// Top-level arguments that the entry point accepts but that are not yet
// tested for input-file parity with R-VESK, and custom quantile levels.
#include "_safety/safety.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace corvel::safety {

namespace {

struct Untested {
    const char* key;
    const char* desc;
};

// Scanned in this order; only the first offending row is reported.
const Untested untested_observation[] = {
    {"strata", "stratification specification"},
    {"lp_scale", "linear predictor scale"},
    {"link_covariates", "link function covariates"},
};
const Untested untested_output[] = {
    {"selection", "selection specification"},
};
const Untested untested_execution[] = {
    {"silent", "silent mode"},
    {"vesk_call", "custom VESK binary path"},
    {"vesk_arg", "custom VESK arguments"},
    {"safe", "safe mode retry behavior"},
    {"debug", "debug mode"},
    {"dry_run", "dry run mode"},
    {"collect", "result collection flag"},
};

struct Table {
    std::span<const Untested> rows;
    bool true_passes;  // `safe` and `collect` may be given as True here
};
const Table untested_tables[] = {
    {untested_observation, false},
    {untested_output, false},
    {untested_execution, true},
};

constexpr std::array<double, 3> default_quantiles = {0.025, 0.5, 0.975};

// `safe` and `collect` may be the True object itself (nothing else truthy).
bool accepted_as_true(const Untested& row, py::handle value) {
    const std::string key = row.key;
    return (key == "safe" || key == "collect") && value.ptr() == Py_True;
}

void refuse_row(const Call& c, const Untested& row) {
    refuse(c, std::string("corvel safety check: '") + row.key + "' (" + row.desc +
                  ") is not yet tested for input file parity with R-VESK. This feature will be enabled once testing "
                  "coverage is complete.");
}

// tuple(float(q) for q in quantiles); nullopt when that raises TypeError or
// ValueError (such a value is not judged here).
std::optional<std::vector<double>> quantile_levels(py::handle quantiles) {
    try {
        std::vector<double> levels;
        for (py::handle q : paced(quantiles)) levels.push_back(float_value(q));
        return levels;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return std::nullopt;
        throw;
    }
}

}  // namespace

void enforce_untested_arguments(const Call& c, const py::dict& kwargs) {
    for (const Table& table : untested_tables) {
        for (const Untested& row : table.rows) {
            py::object value = mapping_get(kwargs, row.key);
            if (value.is_none()) continue;
            if (table.true_passes && accepted_as_true(row, value)) continue;
            refuse_row(c, row);
        }
    }

    py::object quantiles = mapping_get(kwargs, "quantiles");
    if (quantiles.is_none()) return;
    std::optional<std::vector<double>> levels = quantile_levels(quantiles);
    if (!levels) return;
    const bool same = levels->size() == default_quantiles.size() &&
                      std::equal(levels->begin(), levels->end(), default_quantiles.begin());
    if (!same) {
        py::tuple shown(default_quantiles.size());
        for (std::size_t i = 0; i < default_quantiles.size(); ++i) shown[i] = py::float_(default_quantiles[i]);
        refuse(c,
               "corvel safety check: custom 'quantiles' values are not yet tested for input file parity with "
               "R-VESK. Please use the default quantiles " +
                   text_of(shown) + " or omit the argument.");
    }
}

}  // namespace corvel::safety

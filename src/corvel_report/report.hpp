// corvel.corvel_report: summary tables and marginal-density figures of one
// engine run, and the report command.  The bodies below are the module's
// functions; module.cpp lists them with their signatures.
#pragma once

#include "common/function.hpp"
#include "common/pyutil.hpp"

namespace corvel::report {

// Results and result objects.
py::object is_result_like(const Call& c);
py::object ensure_results(const Call& c);

// Summary tables.
py::object fmt_df(const Call& c);
py::object summary_fixed_df(const Call& c);
py::object summary_hyper_df(const Call& c);
py::object save_summary_tables(const Call& c);

// Marginal-density figures.
py::object sanitize(const Call& c);
py::object plot_xy(const Call& c);
py::object plot_fixed_marginals(const Call& c);
py::object save_fixed_marginals_grid(const Call& c);
py::object save_fixed_marginals_individual(const Call& c);
py::object save_hyper_marginals_individual(const Call& c);

// The report command.
py::object parse_args(const Call& c);
py::object main(const Call& c);

// Helpers shared by the areas above; every module value is read through the
// call, so rebinding it in the module takes effect on the next call.
bool is_mapping(const Call& c, py::handle value);
// `mapping.get(key)` when `results` is a Mapping, else None.
py::object block_of(const Call& c, py::handle results, const char* key);
// Path(out_dir) / name
py::object join_path(const Call& c, py::handle out_dir, py::handle name);
// os.makedirs(out_dir, exist_ok=True)
void make_dirs(const Call& c, py::handle out_dir);

// The errors that a user of the report command causes, as opposed to faults:
// a missing optional library, a run without results, a run without
// fixed-effect marginals, an image format that cannot be written.  Each is
// a subclass of the RuntimeError or ValueError that the functions document,
// held in the module under the name given here (module.cpp), so that the
// `corvel-report` script can tell them by type whatever their message.
inline constexpr const char* MISSING_LIBRARY = "_MissingLibraryError";       // RuntimeError
inline constexpr const char* NO_RESULTS = "_NoResultsError";                 // RuntimeError
inline constexpr const char* NO_FIXED_MARGINALS = "_NoFixedMarginalsError";  // ValueError
inline constexpr const char* BAD_FORMAT = "_FormatError";                    // ValueError
[[noreturn]] void user_error(const Call& c, const char* error, const std::string& message);

}  // namespace corvel::report

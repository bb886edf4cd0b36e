// The survival response check: a survival likelihood needs a record built by
// corvel.surv.vesk_surv(...).  The values of a record that is a dict are
// checked on a best-effort basis: without numpy, or when an entry does not
// convert, the record passes.
#include "_safety/safety.hpp"

#include <cmath>

namespace corvel::safety {

namespace {

const char* const survival_fams[] = {
    "exponentialsurv",  "gammasurv",    "lognormalsurv", "weibullsurv", "loglogisticsurv", "mgammasurv",
    "qloglogisticsurv", "gompertzsurv", "dgompertzsurv", "fmrisurv",    "coxph",
};

// Time entries of the record, checked in this order.
const char* const time_entries[] = {"time", "lower", "upper"};

// The masks of each rule or-ed together, without branches.
bool bad_time(double v) { return !is_finite(v) | (v < 0.0); }

// The accepted event indicators are the integers 0 to 4; NaN and the
// infinities fall outside the range.
bool bad_event(double v) {
    const bool in_range = (v >= 0.0) & (v <= 4.0);
    const double w = in_range ? v : 0.0;
    return !in_range | (static_cast<double>(static_cast<int>(w)) != w);
}

// The value refusal of the record, if any; errors propagate.
std::optional<std::string> record_refusal(py::handle np, py::handle record) {
    py::object times[3];
    for (std::size_t i = 0; i < 3; ++i) times[i] = record.attr("get")(time_entries[i]);
    py::object events = record.attr("get")("event");

    for (std::size_t i = 0; i < 3; ++i) {
        if (times[i].is_none()) continue;
        Offending found = first_offending(asarray_float64(np, times[i]), [](double v) { return bad_time(v); });
        if (found.any()) {
            return std::string("corvel safety check: survival '") + time_entries[i] +
                   "' values must be non-negative and finite; found invalid entries (showing up to 5): " +
                   float_list_text(found);
        }
    }
    if (!events.is_none()) {
        Offending found = first_offending(asarray_float64(np, events), [](double v) { return bad_event(v); });
        if (found.any()) {
            return "corvel safety check: survival event indicators must be in {0, 1, 2, 3, 4}; found invalid entries "
                   "(showing up to 5): " +
                   float_list_text(found);
        }
    }
    return std::nullopt;
}

}  // namespace

void enforce_survival_response(const Call& c, const py::dict& kwargs, py::handle families) {
    py::list normalized = requested_families(c, kwargs, families);
    if (!requests_member(normalized, survival_fams)) return;

    py::object response = response_object(c, kwargs);
    if (response.is_none()) {
        refuse(c,
               "corvel safety check: survival likelihoods require the response to be built via "
               "corvel.surv.vesk_surv(...).");
    }
    if (!corvel::truthy(c.global("is_vesk_surv")(response))) {
        refuse(c, "corvel safety check: survival likelihoods require the response to be an vesk_surv(...) object.");
    }

    std::optional<std::string> refusal;
    try {
        py::object np = corvel::try_import("numpy");
        if (np.is_none() || !PyDict_Check(response.ptr())) return;
        refusal = record_refusal(np, response);
    } catch (py::error_already_set& e) {
        if (!corvel::recoverable(e) || is_refusal(c, e)) throw;
        return;
    }
    if (refusal) refuse(c, *refusal);
}

}  // namespace corvel::safety

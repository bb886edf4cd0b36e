// The exposure `E` of poisson and nbinomial and the trial counts `Ntrials`.
// Both may hold millions of values: they are read once into float64 (a view
// of numpy's buffer where it has one) and scanned here, and interpreter
// floats are made only for the values a refusal shows.
#include "_safety/safety.hpp"
#include "common/rounding.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::safety {

namespace {

struct ExposureMessages {
    const char* family;
    const char* empty;
    const char* not_positive;  // followed by the values and "."
    const char* length_tail;   // after "... number of observations (<n>)"
};

const ExposureMessages poisson_exposure = {
    "poisson",
    "corvel safety check: 'E' (exposure) may not be empty.",
    "corvel safety check: 'E' (exposure) must be strictly positive; found invalid values: ",
    ").",
};

const ExposureMessages nbinomial_exposure = {
    "nbinomial",
    "corvel safety check: 'E' (exposure) may not be empty for nbinomial.",
    "corvel safety check: 'E' (exposure) must be strictly positive for nbinomial; found invalid values: ",
    ") for nbinomial.",
};

// A whole, finite number, in a form that vectorises.  NaN and the
// infinities are not whole: an infinite count of trials means nothing.
inline bool is_whole(double v) {
    const double a = __builtin_fabs(v);
    return (a < __builtin_inf()) & ((a >= two_pow_52) | (round_below_2p52(a) == a));
}

// The value rules need numpy when there are values to judge; its absence is
// the caller's ImportError, not a refusal.
void require_numpy() { py::module_::import("numpy"); }

// The observation count when it is known and differs from `n` (the count
// formatted as the text formatter shows it).
std::optional<std::string> mismatched_count(const Call& c, const py::dict& kwargs, std::size_t n) {
    py::object n_obs = observation_count(c, kwargs);
    if (n_obs.is_none() || !corvel::compare(n_obs, py::int_(n), Py_NE)) return std::nullopt;
    return shown(n_obs);
}

// Without `Ntrials` the response must be plain 0/1 data (non-finite values
// are not judged).
void require_binary_response(const Call& c, const py::dict& kwargs) {
    py::object response = response_values(c, kwargs);
    if (response.is_none()) {
        refuse(c, "corvel safety check: provide 'Ntrials' for aggregated binomial responses (currently missing).");
    }
    std::optional<FloatValues> values = array_values(response, Conversion::asarray_float);
    if (!values) {
        values = refuse_on_error(c,
                                 "corvel safety check: could not interpret response when validating missing "
                                 "'Ntrials'.",
                                 [&] { return item_values(response); });
    }
    const auto other_than_binary = [](double v) { return is_finite(v) & (v != 0.0) & (v != 1.0); };
    if (first_offending(*values, other_than_binary).any()) {
        refuse(c,
               "corvel safety check: aggregated binomial data requires 'Ntrials'; response contains values other "
               "than 0/1.");
    }
}

}  // namespace

void enforce_exposure(const Call& c, Exposure which, const py::dict& kwargs, py::handle families) {
    const ExposureMessages& msg = which == Exposure::poisson ? poisson_exposure : nbinomial_exposure;
    py::list normalized = requested_families(c, kwargs, families);
    if (!requests(normalized, msg.family)) return;
    py::object exposure = mapping_get(kwargs, "E");
    if (exposure.is_none()) return;

    FloatValues exp_values = as_float_values(c, "_as_float_list", "E", exposure);
    if (exp_values.empty()) refuse(c, msg.empty);
    require_numpy();
    // NaN and -inf fail `value > 0`; an infinite exposure means nothing.
    Offending bad_vals = first_offending(exp_values, [](double v) { return !((v > 0) & (v < __builtin_inf())); });
    if (bad_vals.any()) refuse(c, msg.not_positive + float_list_text(bad_vals) + ".");
    if (auto n_obs = mismatched_count(c, kwargs, exp_values.size())) {
        refuse(c, "corvel safety check: 'E' length (" + std::to_string(exp_values.size()) +
                      ") must match number of observations (" + *n_obs + msg.length_tail);
    }
}

void enforce_binomial_trials(const Call& c, const py::dict& kwargs, py::handle families) {
    py::list normalized = requested_families(c, kwargs, families);
    const bool requires_trials = requests_any(normalized, {"binomial", "xbinomial", "betabinomial", "nbinomial2"});
    py::object ntrials = mapping_get(kwargs, "Ntrials");
    if (!requires_trials) {
        if (!ntrials.is_none()) {
            refuse(c,
                   "corvel safety check: 'Ntrials' is only permitted for binomial/xbinomial/betabinomial/"
                   "nbinomial2 likelihoods.");
        }
        return;
    }
    if (ntrials.is_none()) {
        require_binary_response(c, kwargs);
        return;
    }

    FloatValues trials = as_float_values(c, "_as_float_list", "Ntrials", ntrials);
    if (trials.empty()) refuse(c, "corvel safety check: 'Ntrials' may not be empty for binomial models.");
    require_numpy();
    // NaN and +inf are not non-positive but are non-integer.
    Offending non_positive = first_offending_elements(trials, [](auto x) { return x <= decltype(x)(0); });
    if (non_positive.any()) {
        refuse(c, "corvel safety check: 'Ntrials' must be positive; found invalid values: " +
                      float_list_text(non_positive) + ".");
    }
    Offending non_integer = first_offending_elements(trials, [](auto x) {
        if constexpr (whole_element<decltype(x)>)
            return false;
        else
            return !is_whole(x);
    });
    if (non_integer.any()) {
        refuse(c, "corvel safety check: 'Ntrials' must be integers; found non-integer values: " +
                      float_list_text(non_integer) + ".");
    }
    if (auto n_obs = mismatched_count(c, kwargs, trials.size())) {
        refuse(c, "corvel safety check: 'Ntrials' length (" + std::to_string(trials.size()) +
                      ") must match number of observations (" + *n_obs + ").");
    }
}

}  // namespace corvel::safety

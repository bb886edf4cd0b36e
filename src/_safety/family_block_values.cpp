// The exposure `E` of poisson and nbinomial and the trial counts `Ntrials`.
// Both may hold millions of values: they are read once into float64 (a view
// of numpy's buffer where it has one) and scanned here, and interpreter
// floats are made only for the values a refusal shows.
#include "_safety/family_block.hpp"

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

// Index of the first value from `from` on for which `bad` holds, else the
// number of values.  Most requests hold no offending value, and responses mix
// 0 and 1 at random, so blocks are tested without branches and left early
// only between blocks; `bad` must not branch either.
template <class Bad>
std::size_t first_bad_index(const FloatValues& values, std::size_t from, Bad bad) {
    constexpr std::size_t block = 4096;
    const double* v = values.begin();
    const std::size_t n = values.size();
    for (std::size_t start = from; start < n; start += block) {
        const std::size_t stop = std::min(n, start + block);
        // A select into a double is the form the compilers vectorise.
        double clean = 1.0;
        for (std::size_t i = start; i < stop; ++i) clean = bad(v[i]) ? 0.0 : clean;
        if (clean != 0.0) continue;
        for (std::size_t i = start;; ++i) {
            if (bad(v[i])) return i;
        }
    }
    return n;
}

// The first five values for which `bad` holds, in order.
template <class Bad>
Offending first_five(const FloatValues& values, Bad bad) {
    Offending out;
    for (std::size_t i = first_bad_index(values, 0, bad); i < values.size() && out.count < out.first.size();
         i = first_bad_index(values, i + 1, bad)) {
        out.first[out.count++] = values[i];
    }
    return out;
}

// v == floor(v), in a form that vectorises: from 2**52 on every double is
// whole, and below it adding and taking away 2**52 rounds |v| to a whole
// number.  NaN is not whole; infinities are.
inline bool is_whole(double v) {
    constexpr double two52 = 4503599627370496.0;
    const double a = std::fabs(v);
    return (a >= two52) | ((a + two52) - two52 == a);
}

// The value rules need numpy when there are values to judge; its absence is
// the caller's ImportError, not a refusal.
void require_numpy() { py::module_::import("numpy"); }

// The observation count when it is known and differs from `n` (the count
// formatted as the text formatter shows it).
std::optional<std::string> mismatched_count(const Call& c, const py::dict& kwargs, std::size_t n) {
    py::object n_obs = observation_count(c, kwargs);
    if (n_obs.is_none() || !corvel::compare(n_obs, py::int_(n), Py_NE)) return std::nullopt;
    PyObject* shown = PyObject_Format(n_obs.ptr(), nullptr);
    if (shown == nullptr) throw py::error_already_set();
    return utf8(py::reinterpret_steal<py::object>(shown));
}

void enforce_exposure(const Call& c, const py::dict& kwargs, py::handle families, const ExposureMessages& msg) {
    py::list normalized = requested_families(c, kwargs, families);
    if (!requests(normalized, msg.family)) return;
    py::object exposure = snapshot_get(kwargs, "E");
    if (exposure.is_none()) return;

    FloatValues exp_values = as_float_values(c, "E", exposure);
    if (exp_values.empty()) refuse(c, msg.empty);
    require_numpy();
    // NaN and -inf fail `value > 0`; +inf passes.
    Offending bad_vals = first_five(exp_values, [](double v) { return !(v > 0); });
    if (bad_vals.any()) refuse(c, msg.not_positive + float_list_text(bad_vals) + ".");
    if (auto n_obs = mismatched_count(c, kwargs, exp_values.size())) {
        refuse(c, "corvel safety check: 'E' length (" + std::to_string(exp_values.size()) +
                      ") must match number of observations (" + *n_obs + msg.length_tail);
    }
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
        values = refuse_on_error(c, "corvel safety check: could not interpret response when validating missing "
                                    "'Ntrials'.",
                                 [&] { return item_values(response); });
    }
    const auto other_than_binary = [](double v) { return std::isfinite(v) & (v != 0.0) & (v != 1.0); };
    if (first_bad_index(*values, 0, other_than_binary) < values->size()) {
        refuse(c, "corvel safety check: aggregated binomial data requires 'Ntrials'; response contains values other "
                  "than 0/1.");
    }
}

}  // namespace

void enforce_poisson_exposure(const Call& c, const py::dict& kwargs, py::handle families) {
    enforce_exposure(c, kwargs, families, poisson_exposure);
}

void enforce_nbinomial_exposure(const Call& c, const py::dict& kwargs, py::handle families) {
    enforce_exposure(c, kwargs, families, nbinomial_exposure);
}

void enforce_binomial_trials(const Call& c, const py::dict& kwargs, py::handle families) {
    py::list normalized = requested_families(c, kwargs, families);
    const bool requires_trials = requests_any(normalized, {"binomial", "xbinomial", "betabinomial", "nbinomial2"});
    py::object ntrials = snapshot_get(kwargs, "Ntrials");
    if (!requires_trials) {
        if (!ntrials.is_none()) {
            refuse(c, "corvel safety check: 'Ntrials' is only permitted for binomial/xbinomial/betabinomial/"
                      "nbinomial2 likelihoods.");
        }
        return;
    }
    if (ntrials.is_none()) {
        require_binary_response(c, kwargs);
        return;
    }

    FloatValues trials = as_float_values(c, "Ntrials", ntrials);
    if (trials.empty()) refuse(c, "corvel safety check: 'Ntrials' may not be empty for binomial models.");
    require_numpy();
    // NaN is not non-positive but is non-integer; +inf passes both.
    Offending non_positive = first_five(trials, [](double v) { return v <= 0; });
    if (non_positive.any()) {
        refuse(c, "corvel safety check: 'Ntrials' must be positive; found invalid values: " +
                      float_list_text(non_positive) + ".");
    }
    Offending non_integer = first_five(trials, [](double v) { return !is_whole(v); });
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

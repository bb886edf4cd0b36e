// The support-check skeleton and the checks built on it: the response
// support of the positive, finite and count likelihoods, and the values of
// `offset` and `weights`.
//
// A check reads its values on the array path (numpy's float64 conversion)
// and, when anything on that path fails, on the plain path (float() of each
// item).  Both paths apply the same rule, so they refuse the same values.
#include "_safety/safety.hpp"
#include "common/rounding.hpp"

#include <cmath>

namespace corvel::safety {

namespace {

// How the array path shows the offending values.
enum class Shown { float_list, numpy_array };

enum class Rule {
    positive,  // NaN missing; +-Inf, 0 and negatives refused
    finite,    // only +-Inf refused
    count,     // NaN missing; +-Inf, negatives and non-integers refused
    offset,    // NaN and +-Inf refused
    weights,   // NaN, +-Inf, 0 and negatives refused
};

// |v| farther than 1e-10 from the nearest integer (ties to even, as the
// interpreter's round() and numpy's round() take them), in a form that
// vectorises.  False for NaN and the infinities.
bool fractional(double v) {
    const double a = __builtin_fabs(v);
    return (a < two_pow_52) & (__builtin_fabs(a - round_below_2p52(a)) > 1e-10);
}

// Array forms: the rule's masks or-ed together, without branches, so the
// scan runs at memory speed whatever the data.  An integer element is whole
// and finite: only its sign can refuse it.
template <Rule R, class T>
bool array_refused(T x) {
    if constexpr (whole_element<T>) {
        if constexpr (R == Rule::positive || R == Rule::weights) return x <= T(0);
        if constexpr (R == Rule::count) return x < T(0);
        return false;
    } else {
        const double v = x;
        const bool nan = is_nan(v), inf = is_inf(v);
        if constexpr (R == Rule::positive) return (!nan) & (inf | (v <= 0.0));
        if constexpr (R == Rule::finite) return inf;
        if constexpr (R == Rule::count) {
            return inf | (v < 0.0) | fractional(v);
        }
        if constexpr (R == Rule::offset) return !is_finite(v);
        if constexpr (R == Rule::weights) return !is_finite(v) | (v <= 0.0);
        return false;
    }
}

// Plain forms: the tests in the order the plain path runs them, each through
// the module's `math`, stopping at the first that decides.
bool plain_refused(Rule rule, Math& m, double v) {
    switch (rule) {
        case Rule::positive:
            return !m.isnan(v) && (m.isinf(v) || v <= 0.0);
        case Rule::finite:
            return m.isinf(v);
        case Rule::count:
            return !m.isnan(v) && (m.isinf(v) || v < 0.0 || fractional(v));
        case Rule::offset:
            return !m.isfinite(v);
        case Rule::weights:
            return !m.isfinite(v) || v <= 0.0;
    }
    return false;
}

template <Rule R>
Offending scan_with(const FloatValues& values) {
    return first_offending_elements(values, [](auto x) { return array_refused<R>(x); });
}

// The array path's scan, one instantiation per rule so the loop stays tight.
Offending array_scan(Rule rule, const FloatValues& values) {
    switch (rule) {
        case Rule::positive:
            return scan_with<Rule::positive>(values);
        case Rule::finite:
            return scan_with<Rule::finite>(values);
        case Rule::count:
            return scan_with<Rule::count>(values);
        case Rule::offset:
            return scan_with<Rule::offset>(values);
        case Rule::weights:
            return scan_with<Rule::weights>(values);
    }
    return Offending();
}

// The count rule with the Ntrials bound: each non-missing value may not
// exceed its own trial count, or the single one given for all.
Offending bounded_count_scan(const FloatValues& values, const FloatValues& bound) {
    return values.visit([&](const auto* v, std::size_t n) {
        const auto value = [v](std::size_t i) { return static_cast<double>(v[i]); };
        // Compared as float64, as numpy compares the converted arrays.
        const auto refused = [&](std::size_t i, double limit) {
            const double x = value(i);
            const bool refused_value = array_refused<Rule::count>(v[i]), nan = is_nan(x);
            return refused_value | ((!nan) & (x > limit));
        };
        if (bound.size() == 1) {
            const double limit = bound[0];
            return first_five_at(n, [&](std::size_t i) { return refused(i, limit); }, value);
        }
        return bound.visit([&](const auto* b, std::size_t) {
            return first_five_at(n, [&](std::size_t i) { return refused(i, static_cast<double>(b[i])); }, value);
        });
    });
}

bool any_present(const FloatValues& values) {
    return values.visit([](const auto* p, std::size_t n) {
        return first_bad_index(n, 0, [p](std::size_t i) { return !is_nan(static_cast<double>(p[i])); }) < n;
    });
}

// How one check judges a value.
struct Judgement {
    Rule rule;
    std::string array_prefix;
    std::string plain_prefix;
    std::string unreadable;  // the plain path's conversion refusal
    Shown array_shown = Shown::float_list;
    // Binomial only: the Ntrials bound of the array path (null: no bound).
    py::handle ntrials = py::handle();
};

using Verdict = std::optional<std::string>;  // the refusal, if any

// The array path.  nullopt when numpy is missing or anything on the path
// raises an error that recoverable() lets the plain path retry: the
// plain path then decides.
std::optional<Verdict> array_verdict(const Call& c, py::handle value, const Judgement& j) {
    try {
        py::object np = corvel::try_import("numpy");
        if (np.is_none()) return std::nullopt;
        FloatValues arr = asarray_float64(np, value);
        Offending found;
        if (j.ntrials && !j.ntrials.is_none()) {
            // Nothing but missing values: Ntrials is not looked at.
            if (!any_present(arr)) return Verdict();
            FloatValues bound = asarray_float64(np, j.ntrials);
            // Trial counts that do not line up with the response cannot be
            // selected per value (numpy's boolean indexing refuses them).
            if (bound.size() != 1 && bound.size() != arr.size()) return std::nullopt;
            found = bounded_count_scan(arr, bound);
        } else {
            found = array_scan(j.rule, arr);
        }
        if (!found.any()) return Verdict();
        return Verdict(j.array_prefix +
                       (j.array_shown == Shown::numpy_array ? numpy_array_text(found) : float_list_text(found)));
    } catch (py::error_already_set& e) {
        if (!recoverable(e) || is_refusal(c, e)) throw;
        return std::nullopt;
    }
}

// The skeleton's array path, its fall-back and the plain path.
void judge(const Call& c, py::handle value, const Judgement& j) {
    if (std::optional<Verdict> verdict = array_verdict(c, value, j)) {
        if (*verdict) refuse(c, **verdict);
        return;
    }
    FloatValues values = refuse_on_error(c, j.unreadable, [&] { return plain_values(value); });
    Math m(c);
    Offending found = plain_offending(values, [&](double v) { return plain_refused(j.rule, m, v); });
    if (found.any()) refuse(c, j.plain_prefix + float_list_text(found));
}

// The snapshot's entry `name` (when not None) judged on both paths with one
// prefix; its items must convert on the plain path.
void judge_entry(const Call& c, const py::dict& kwargs, const char* name, Rule rule, const std::string& prefix) {
    py::object value = mapping_get(kwargs, name);
    if (value.is_none()) return;
    judge(c, value,
          {rule, prefix, prefix,
           std::string("corvel safety check: could not interpret '") + name + "' as numeric values."});
}

// ---------------------------------------------------------------- support checks

struct SupportCheck {
    Support check;
    const char* trigger;                       // requested by this name, or
    std::span<const char* const> trigger_set;  // by any member of this set
    Rule rule;
    const char* display;  // the family as messages name it
    Shown array_shown;
    bool ntrials_bound;
};

const char* const nbinom_families[] = {"nbinomial", "nbinomial2"};
const char* const binomial_families[] = {"binomial", "xbinomial", "betabinomial"};

const SupportCheck support_checks[] = {
    {Support::gamma, "gamma", {}, Rule::positive, "gamma", Shown::numpy_array, false},
    {Support::poisson, "poisson", {}, Rule::count, "poisson", Shown::float_list, false},
    {Support::nbinomial, nullptr, nbinom_families, Rule::count, "nbinomial", Shown::float_list, false},
    {Support::binomial, nullptr, binomial_families, Rule::count, "binomial", Shown::float_list, true},
    {Support::exponential, "exponential", {}, Rule::positive, "exponential", Shown::float_list, false},
    {Support::lognormal, "lognormal", {}, Rule::positive, "lognormal", Shown::float_list, false},
    {Support::weibull, "weibull", {}, Rule::positive, "weibull", Shown::float_list, false},
    {Support::loglogistic, "loglogistic", {}, Rule::positive, "loglogistic", Shown::float_list, false},
    {Support::gaussian, "gaussian", {}, Rule::finite, "gaussian", Shown::float_list, false},
    {Support::logistic, "logistic", {}, Rule::finite, "logistic", Shown::float_list, false},
    {Support::t, "t", {}, Rule::finite, "student-t", Shown::float_list, false},
    {Support::sn, "sn", {}, Rule::finite, "skew-normal", Shown::float_list, false},
};

// What a rule asks of the response, as the refusal says it.
std::string requirement(Rule rule, bool bounded) {
    switch (rule) {
        case Rule::positive:
            return "strictly positive response values";
        case Rule::finite:
            return "finite response values (no Inf)";
        case Rule::count:
            return bounded ? "non-negative integer response values not exceeding Ntrials"
                           : "non-negative integer response values";
        default:
            return "";
    }
}

std::string support_prefix(const SupportCheck& check, bool bounded) {
    return std::string("corvel safety check: ") + check.display + " likelihood requires " +
           requirement(check.rule, bounded) + "; found invalid entries (showing up to 5): ";
}

bool triggered(const py::list& normalized, const SupportCheck& check) {
    if (check.trigger != nullptr) return requests(normalized, check.trigger);
    return requests_member(normalized, check.trigger_set);
}

}  // namespace

void enforce_support(const Call& c, Support which, const py::dict& kwargs, py::handle families) {
    const SupportCheck& check = support_checks[static_cast<std::size_t>(which)];
    py::list normalized = requested_families(c, kwargs, families);
    if (!triggered(normalized, check)) return;
    py::object response = response_values(c, kwargs);
    if (response.is_none()) return;
    py::object ntrials = check.ntrials_bound ? mapping_get(kwargs, "Ntrials") : py::object();

    // The binomial array path names the Ntrials bound whether or not Ntrials is given.
    Judgement j{
        check.rule,
        support_prefix(check, check.ntrials_bound),
        support_prefix(check, false),
        std::string("corvel safety check: could not interpret response values for ") + check.display + " likelihood.",
        check.array_shown,
        ntrials};
    judge(c, response, j);
}

// ---------------------------------------------------------------- offset and weights

void enforce_offset_values(const Call& c, const py::dict& kwargs) {
    judge_entry(c, kwargs, "offset", Rule::offset,
                "corvel safety check: 'offset' must contain finite values (no NaN/Inf); found invalid entries "
                "(showing up to 5): ");
}

void enforce_weights_values(const Call& c, const py::dict& kwargs) {
    judge_entry(c, kwargs, "weights", Rule::weights,
                "corvel safety check: 'weights' must be strictly positive (> 0) and finite; found invalid entries "
                "(showing up to 5): ");
}

}  // namespace corvel::safety

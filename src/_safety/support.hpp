// Response checks: the support of the response per likelihood, survival
// responses, and the values of `offset` and `weights`.
//
// Every support check reads its values the same way: the array path (numpy's
// float64 conversion, scanned in one pass over the buffer) and, when that
// fails, the plain path (the interpreter's float() of each item, tested with
// the module's `math`).  Only the first five offending values become
// interpreter objects.
#pragma once

#include "_safety/gate.hpp"

#include <span>

namespace corvel::safety {

// One row of the support-check table (trigger, rule, names in messages).
struct SupportCheck;

// The row of the check named `check` (a table kept beside the skeleton).
const SupportCheck& support_check(const char* check);

// `enforce_<family>_support(kwargs, *, families)` for a row of the table.
void enforce_support(const Call& c, const py::dict& kwargs, py::handle families, const SupportCheck& check);

// `enforce_beta_support(kwargs, *, families)`.
void enforce_beta_support(const Call& c, const py::dict& kwargs, py::handle families);

// `enforce_survival_response(kwargs, *, families)`.
void enforce_survival_response(const Call& c, const py::dict& kwargs, py::handle families);

// `enforce_offset_values(kwargs)` and `enforce_weights_values(kwargs)`.
void enforce_offset_values(const Call& c, const py::dict& kwargs);
void enforce_weights_values(const Call& c, const py::dict& kwargs);

// ---- shared by the checks above (support_values.cpp)

// The plain path's values: float(v) for every item of iter(value).  Errors
// propagate.
FloatValues plain_values(py::handle value);

// `any(name in names for name in families)` with `names` a set of texts built
// now: the scan stops at the first member, and items are hashed as set
// membership hashes them.
bool requests_member(const py::list& families, std::span<const char* const> names);

// The module's `math.isnan`, `math.isinf` and `math.isfinite`, looked up at
// each use as the plain path's tests are.  While the module attribute `math`
// is the interpreter's math module and its functions are its own, no Python
// code runs between tests and the tests run natively; any other `math` (an
// object whose attribute lookup may itself run code) is consulted for every
// value, and so is a replaced function.
class PlainMath {
public:
    explicit PlainMath(const Call& c) : c_(c) {}

    bool isnan(double v);
    bool isinf(double v);
    bool isfinite(double v);

private:
    enum class Found { unresolved, builtin };
    bool test(Found& found, const char* name, double v, bool (*native)(double));

    const Call& c_;
    bool literal_ = false;
    Found isnan_ = Found::unresolved;
    Found isinf_ = Found::unresolved;
    Found isfinite_ = Found::unresolved;
};

// The plain path's offending values: the rule is asked of every value, in
// order, as a list comprehension asks it (a replaced `math` sees them all);
// the first five are kept.
template <class Bad>
Offending plain_offending(const FloatValues& values, Bad bad) {
    Offending out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (bad(v) && out.count < out.first.size()) out.first[out.count++] = v;
    }
    return out;
}

// True when `e` is the module's SafetyError (looked up now, as an
// `except SafetyError:` clause does): a refusal raised inside a guarded block
// passes through its general handler unchanged.
bool is_refusal(const Call& c, const py::error_already_set& e);

}  // namespace corvel::safety

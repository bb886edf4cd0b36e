// Likelihood and control checks of the gate: the gaussian family block, the
// hyperparameter blocks of the other likelihoods, the `control` dictionary
// and its sections, and where `scale` and `E` may be used.
//
// The bodies below run after the function layer has bound the call and the
// module entry (likelihood.cpp) has tested the declared argument types.
#pragma once

#include "_safety/core.hpp"

#include <initializer_list>

namespace corvel::safety {

// ---------------------------------------------------------------- shared reading

// mapping.get(key) (or mapping.get(key, fallback)): a plain dict is read
// directly, anything else through its own `get`, so a subclass's override
// is honoured.
py::object mapping_get(py::handle mapping, const char* key, py::handle fallback = py::none());

// `key in mapping`, through the mapping's own membership test.
bool mapping_has(py::handle mapping, const char* key);

// A new set of texts.
py::set text_set(std::initializer_list<const char*> words);

// The keys of a dict (its own keys() for a subclass) that `allowed` lacks, as
// a list without repeats; empty when every key is allowed.
py::list keys_outside(py::handle mapping, const py::set& allowed);
py::list keys_outside(py::handle mapping, std::initializer_list<const char*> allowed);

// The value of `control` that the family-driven checks read:
// kwargs.get("control") or {}; None when that is not a dict (another check
// reports it).
py::object control_section(const py::dict& kwargs);

// format(value, ""), the text an f-string shows for a user's value.
std::string shown(py::handle value);

// The module's `math` as the checks read it, looked up when a test first
// needs it: the native test while the attribute is the interpreter's math
// module with its own functions, else the rebound object's function called
// per value.
class MathFunctions {
public:
    explicit MathFunctions(const Call& c);
    bool isnan(double v) const;
    bool isfinite(double v) const;
    // True while `math` is the interpreter's math module with its own isnan
    // and isfinite: the tests may then run natively, with no lookup at all.
    bool native() const;

private:
    bool test(py::object& fn, bool& native, const char* name, double v, bool (*own)(double)) const;

    const Call& call_;
    mutable py::object isnan_, isfinite_;
    mutable bool isnan_native_ = false, isfinite_native_ = false;
};

// ---------------------------------------------------------------- checks

// `_validate_gaussian_family_block(family_block)`.
void validate_gaussian_family_block(const Call& c, const py::dict& family_block);
// `enforce_gaussian_hyperstructure(kwargs, *, families)`.
void enforce_gaussian_hyperstructure(const Call& c, const py::dict& kwargs, py::handle families);

// The six likelihoods whose hyperparameter blocks are normalised and judged
// by prior.
enum class HyperLikelihood { gamma, beta, logistic, loglogistic, sn, t };
// `enforce_<likelihood>_hyperstructure(kwargs, *, families)`.
void enforce_hyperstructure(const Call& c, HyperLikelihood which, const py::dict& kwargs, py::handle families);

// `enforce_control_structure(kwargs, families)`; `families` is an exact tuple.
void enforce_control_structure(const Call& c, const py::dict& kwargs, const py::tuple& families);
// `enforce_compute_section(kwargs)`.
void enforce_compute_section(const Call& c, const py::dict& kwargs);

// `enforce_scale_usage(kwargs, *, families)`.
void enforce_scale_usage(const Call& c, const py::dict& kwargs, py::handle families);
// `enforce_exposure_usage(kwargs, *, families)`.
void enforce_exposure_usage(const Call& c, const py::dict& kwargs, py::handle families);

}  // namespace corvel::safety

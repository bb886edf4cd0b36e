// The family-block, trials and exposure checks: the values of `E` for the
// poisson and nbinomial likelihoods, `Ntrials` (or a 0/1 response in its
// place) for the likelihoods of the binomial kind, and the
// control['family'] block per requested likelihood.
#pragma once

#include "_safety/gate.hpp"

namespace corvel::safety {

// `enforce_poisson_exposure(kwargs, *, families)`.
void enforce_poisson_exposure(const Call& c, const py::dict& kwargs, py::handle families);
// `enforce_nbinomial_exposure(kwargs, *, families)`.
void enforce_nbinomial_exposure(const Call& c, const py::dict& kwargs, py::handle families);
// `enforce_binomial_trials(kwargs, *, families)`.
void enforce_binomial_trials(const Call& c, const py::dict& kwargs, py::handle families);
// `enforce_binomial_family_variant(kwargs, *, families)`, link allow-lists included.
void enforce_binomial_family_variant(const Call& c, const py::dict& kwargs, py::handle families);

}  // namespace corvel::safety

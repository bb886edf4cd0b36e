// Supernodal Cholesky factorisation of a symmetric sparse block and the
// selected inversion on its pattern.  Columns with one row structure (or
// nearly one: small supernodes merge, storing some zeros) are grouped into
// supernodes, whose dense panels are factorised, solved and updated with
// Eigen's dense kernels (supernodal_kernels.hpp, in a build for the
// processor at hand).  The symbolic analysis (symbolic.hpp) comes first and
// depends on the pattern only; here are the numeric factorisation and the
// scatter and gather between panels.
#pragma once

#include "gmrfnorm/sparse.hpp"
#include "gmrfnorm/symbolic.hpp"

#include <vector>

namespace corvel::gmrf {

struct SupernodeLayout;

// The build of the dense kernels that runs, "avx2" or "baseline" (see
// supernodal.cpp for the choice).
const char* kernel_build();

class SupernodalFactor final : public SparseFactor {
public:
    // Symbolic analysis of M's pattern: the fill-reducing P and the
    // supernodes of L.
    void analyse(const SparseBlock& M);
    // Numeric factorisation P M P^T = L L^T of a block with the analysed
    // pattern.  False when M is not positive definite to the factorisation
    // (a non-positive or non-finite pivot); the object is then unusable.
    bool factorise(const SparseBlock& M);

    const std::vector<SparseIndex>& permutation() const override { return pattern_.perm; }
    // L = L1 diag(d)^(1/2): d and L1.
    const std::vector<double>& pivots() const override { return d_; }
    const std::vector<double>& row_terms() const override { return pattern_.row_terms; }
    void solve_unit_lower(double* x) const override;
    void solve_unit_lower_transposed(double* x) const override;
    // Works in the factor's own storage.
    std::vector<double> selected_inverse_diag(const std::vector<double>& dinv) override;

private:
    SupernodeLayout layout() const;
    void assemble(const SparseBlock& M, std::vector<SparseIndex>& relpos);
    std::vector<double> diagonal_pivots() const;

    SupernodalPattern pattern_;
    // The panels, laid out as pattern_ says.
    std::vector<double> panel_;
    std::vector<double> d_;
};

}  // namespace corvel::gmrf

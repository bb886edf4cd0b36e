// Supernodal Cholesky factorisation of a symmetric sparse block and the
// selected inversion on its pattern.  Columns with one row structure (or
// nearly one: small supernodes merge, storing some zeros) are grouped into
// supernodes, whose dense panels are factorised, solved and updated with
// Eigen's dense kernels (supernodal_kernels.hpp, in a build for the
// processor at hand); only the symbolic analysis and the scatter and gather
// between panels are written here.
#pragma once

#include "gmrfnorm/selinv.hpp"

#include <cstdint>
#include <vector>

namespace corvel::gmrf {

struct SparseBlock;
struct SupernodeLayout;

// The build of the dense kernels that runs, "avx2" or "baseline" (see
// supernodal.cpp for the choice).
const char* kernel_build();

class SupernodalFactor {
public:
    // Factorises P M P^T = L L^T with a fill-reducing P.  False when M is not
    // positive definite to the factorisation (a non-positive or non-finite
    // pivot); the object is then unusable.
    bool factorise(const SparseBlock& M);

    SparseIndex size() const { return n_; }
    // New position of node i.
    const std::vector<SparseIndex>& permutation() const { return perm_; }
    // L = L1 diag(d)^(1/2) with unit lower triangular L1: d and L1.
    std::vector<double> pivots() const;
    // Per row of L1, 1 + the number of its entries below the diagonal: the
    // products that form its pivot.
    const std::vector<double>& row_terms() const { return row_terms_; }
    // x <- L1^{-1} x and x <- L1^{-T} x.
    void solve_unit_lower(double* x) const;
    void solve_unit_lower_transposed(double* x) const;

    // Diagonal of L1^{-T} diag(dinv) L1^{-1}, where dinv[j] is 1/d[j] or 0
    // (a pivot left out).  Works in the factor's own storage: afterwards only
    // size() and permutation() remain usable.
    std::vector<double> selected_inverse_diag(const std::vector<double>& dinv);

private:
    SupernodeLayout layout() const;

    SparseIndex n_ = 0;
    std::vector<SparseIndex> perm_;
    // Supernode s holds columns first_[s] .. first_[s + 1] - 1; its rows are
    // rows_[rowptr_[s] .. rowptr_[s + 1]) (its own columns first, then the
    // rows below, ascending); its panel is a column-major (rows x width)
    // matrix at panel_[panelptr_[s]].
    std::vector<SparseIndex> first_;
    std::vector<SparseIndex> rowptr_;
    std::vector<SparseIndex> rows_;
    std::vector<SparseIndex> panelptr_;
    std::vector<double> panel_;
    std::vector<SparseIndex> snode_;  // supernode of each column
    std::vector<double> row_terms_;
};

}  // namespace corvel::gmrf

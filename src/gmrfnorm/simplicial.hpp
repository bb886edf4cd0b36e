// The simplicial LDL^T factorisation of the sparse road, for blocks the
// supernodal Cholesky factorisation refuses (a zero or negative pivot), and
// its selected inversion.  Columns are factorised one at a time by Eigen's
// SimplicialLDLT under its approximate minimum degree order (Amestoy, Davis
// & Duff 1996).
#pragma once

#include "gmrfnorm/sparse.hpp"

#include <vector>

namespace corvel::gmrf {

class SimplicialFactor final : public SparseFactor {
public:
    // Factorises P M P^T = L1 diag(d) L1^T.  False when the factorisation
    // fails, or when it cannot vouch for its backward stability (without
    // pivoting an LDL^T of an indefinite block may grow entries far beyond
    // those of M); the object is then unusable.
    bool factorise(const SparseBlock& M);

    const std::vector<SparseIndex>& permutation() const override { return perm_; }
    const std::vector<double>& pivots() const override { return d_; }
    const std::vector<double>& row_terms() const override { return row_terms_; }
    void solve_unit_lower(double* x) const override;
    void solve_unit_lower_transposed(double* x) const override;
    std::vector<double> selected_inverse_diag(const std::vector<double>& dinv) override;

private:
    bool backward_stable(const std::vector<double>& mdiag) const;

    SparseIndex n_ = 0;
    std::vector<SparseIndex> perm_;
    std::vector<double> d_, row_terms_;
    // L1 in compressed columns without its diagonal, rows ascending within
    // each column.
    std::vector<SparseIndex> colptr_, row_;
    std::vector<double> val_;
};

}  // namespace corvel::gmrf

#include "gmrfnorm/simplicial.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cmath>

namespace corvel::gmrf {

bool SimplicialFactor::factorise(const SparseBlock& blk) {
    using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, SparseIndex>;
    const SparseIndex n = blk.n;
    n_ = n;
    const SpMat M = Eigen::Map<const SpMat>(n, n, static_cast<Eigen::Index>(blk.val.size()), blk.colptr.data(),
                                            blk.row.data(), blk.val.data());
    Eigen::SimplicialLDLT<SpMat, Eigen::Lower, Eigen::AMDOrdering<SparseIndex>> ldlt(M);
    if (ldlt.info() != Eigen::Success) return false;
    perm_.resize(static_cast<std::size_t>(n));
    const auto& P = ldlt.permutationP();
    for (SparseIndex i = 0; i < n; ++i) perm_[i] = P.size() ? P.indices()[i] : i;
    const SpMat& L = ldlt.matrixL().nestedExpression();
    colptr_.assign(static_cast<std::size_t>(n) + 1, 0);
    row_terms_.assign(static_cast<std::size_t>(n), 1.0);
    for (SparseIndex j = 0; j < n; ++j) {
        for (SpMat::InnerIterator it(L, j); it; ++it) {
            if (it.index() <= j) continue;
            row_.push_back(it.index());
            val_.push_back(it.value());
            row_terms_[it.index()] += 1.0;
        }
        colptr_[j + 1] = static_cast<SparseIndex>(row_.size());
    }
    const auto& d = ldlt.vectorD();
    d_.assign(d.data(), d.data() + n);
    return backward_stable(permuted_diagonal(blk, perm_));
}

// Without pivoting, the backward error of LDL^T is bounded by that of
// |L| |D| |L|^T (Higham, Accuracy and Stability of Numerical Algorithms,
// 2002): its diagonal, sum_p L_jp^2 |d_p| + |d_j|, must stay of the size of
// M_jj (it equals M_jj when M is positive definite).
bool SimplicialFactor::backward_stable(const std::vector<double>& mdiag) const {
    std::vector<double> grow(static_cast<std::size_t>(n_), 0.0);
    for (SparseIndex j = 0; j < n_; ++j) {
        for (SparseIndex p = colptr_[j]; p < colptr_[j + 1]; ++p) grow[row_[p]] += val_[p] * val_[p] * std::abs(d_[j]);
    }
    for (SparseIndex j = 0; j < n_; ++j) {
        if (!(mdiag[j] > 0.0) || !(grow[j] + std::abs(d_[j]) <= 4.0 * mdiag[j])) return false;
    }
    return true;
}

// The Takahashi recurrences (Takahashi, Fagan & Chin 1973), column by column
// from the last: S = L1^{-T} diag(dinv) L1^{-1} gives
//   S(j, i) = -sum_k S(j, k) L1(k, i),  S(i, i) = dinv_i - sum_k L1(k, i) S(k, i)
// over the rows k of column i of L1, and every S(j, k) they read lies on the
// pattern of L1 (Erisman & Tinney 1975), so only that pattern is computed.
std::vector<double> SimplicialFactor::selected_inverse_diag(const std::vector<double>& dinv) {
    const SparseIndex n = n_;
    // S on the pattern of L1 (same layout as val_) plus its diagonal.
    std::vector<double> s(val_.size(), 0.0);
    std::vector<double> sd(static_cast<std::size_t>(n), 0.0);
    // Position of a row of the current column within that column, or -1.
    std::vector<SparseIndex> where(static_cast<std::size_t>(n), -1);
    std::vector<double> y;

    for (SparseIndex i = n - 1; i >= 0; --i) {
        const SparseIndex p0 = colptr_[i], p1 = colptr_[i + 1];
        const SparseIndex m = p1 - p0;
        y.assign(static_cast<std::size_t>(m), 0.0);
        for (SparseIndex a = 0; a < m; ++a) where[row_[p0 + a]] = a;
        // y_a = sum_b L(j_b, i) S(j_b, j_a) over the pattern of column i; every
        // needed S(j_b, j_a) sits in column min(j_a, j_b), by the closure of
        // the elimination pattern.
        for (SparseIndex b = 0; b < m; ++b) {
            const SparseIndex k = row_[p0 + b];
            const double lk = val_[p0 + b];
            y[b] += lk * sd[k];
            for (SparseIndex q = colptr_[k]; q < colptr_[k + 1]; ++q) {
                const SparseIndex a = where[row_[q]];
                if (a < 0) continue;
                y[a] += lk * s[q];
                y[b] += val_[p0 + a] * s[q];
            }
        }
        double d = dinv[i];
        for (SparseIndex a = 0; a < m; ++a) {
            s[p0 + a] = -y[a];
            d += val_[p0 + a] * y[a];
            where[row_[p0 + a]] = -1;
        }
        sd[i] = d;
    }
    return sd;
}

void SimplicialFactor::solve_unit_lower(double* x) const {
    for (SparseIndex j = 0; j < n_; ++j) {
        const double xj = x[j];
        if (xj == 0.0) continue;
        for (SparseIndex p = colptr_[j]; p < colptr_[j + 1]; ++p) x[row_[p]] -= val_[p] * xj;
    }
}

void SimplicialFactor::solve_unit_lower_transposed(double* x) const {
    for (SparseIndex j = n_ - 1; j >= 0; --j) {
        double acc = x[j];
        for (SparseIndex p = colptr_[j]; p < colptr_[j + 1]; ++p) acc -= val_[p] * x[row_[p]];
        x[j] = acc;
    }
}

}  // namespace corvel::gmrf

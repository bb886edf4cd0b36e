#include "gmrfnorm/selinv.hpp"

namespace corvel::gmrf {

std::vector<double> selected_inverse_diag(const LowerFactor& L, const std::vector<double>& dinv) {
    const SparseIndex n = L.n;
    // S on the pattern of L (same layout as L.val) plus its diagonal.
    std::vector<double> s(L.val.size(), 0.0);
    std::vector<double> sd(static_cast<std::size_t>(n), 0.0);
    // Position of a row of the current column within that column, or -1.
    std::vector<SparseIndex> where(static_cast<std::size_t>(n), -1);
    std::vector<double> y;

    for (SparseIndex i = n - 1; i >= 0; --i) {
        const SparseIndex p0 = L.colptr[i], p1 = L.colptr[i + 1];
        const SparseIndex m = p1 - p0;
        y.assign(static_cast<std::size_t>(m), 0.0);
        for (SparseIndex a = 0; a < m; ++a) where[L.row[p0 + a]] = a;
        // y_a = sum_b L(j_b, i) S(j_b, j_a) over the pattern of column i; every
        // needed S(j_b, j_a) sits in column min(j_a, j_b), by the closure of
        // the elimination pattern.
        for (SparseIndex b = 0; b < m; ++b) {
            const SparseIndex k = L.row[p0 + b];
            const double lk = L.val[p0 + b];
            y[b] += lk * sd[k];
            for (SparseIndex q = L.colptr[k]; q < L.colptr[k + 1]; ++q) {
                const SparseIndex a = where[L.row[q]];
                if (a < 0) continue;
                y[a] += lk * s[q];
                y[b] += L.val[p0 + a] * s[q];
            }
        }
        double d = dinv[i];
        for (SparseIndex a = 0; a < m; ++a) {
            s[p0 + a] = -y[a];
            d += L.val[p0 + a] * y[a];
            where[L.row[p0 + a]] = -1;
        }
        sd[i] = d;
    }
    return sd;
}

void solve_lower(const LowerFactor& L, double* x) {
    for (SparseIndex j = 0; j < L.n; ++j) {
        const double xj = x[j];
        if (xj == 0.0) continue;
        for (SparseIndex p = L.colptr[j]; p < L.colptr[j + 1]; ++p) x[L.row[p]] -= L.val[p] * xj;
    }
}

void solve_lower_transposed(const LowerFactor& L, double* x) {
    for (SparseIndex j = L.n - 1; j >= 0; --j) {
        double acc = x[j];
        for (SparseIndex p = L.colptr[j]; p < L.colptr[j + 1]; ++p) acc -= L.val[p] * x[L.row[p]];
        x[j] = acc;
    }
}

}  // namespace corvel::gmrf

// Selected inversion of an LDL^T factorisation (Takahashi recursions).
#pragma once

#include <cstdint>
#include <vector>

namespace corvel::gmrf {

// 64-bit: the fill of a factor can pass 2^31 entries long before the
// matrix itself does.
using SparseIndex = std::int64_t;

// Unit lower triangular L in compressed columns without its diagonal (rows
// ascending within each column).
struct LowerFactor {
    SparseIndex n = 0;
    std::vector<SparseIndex> colptr;
    std::vector<SparseIndex> row;
    std::vector<double> val;
};

// Diagonal of S = L^{-T} diag(dinv) L^{-1}, computed on the pattern of L.
// `dinv` may hold zeros (pivots left out of S).
std::vector<double> selected_inverse_diag(const LowerFactor& L, const std::vector<double>& dinv);

// x <- L^{-1} x and x <- L^{-T} x.
void solve_lower(const LowerFactor& L, double* x);
void solve_lower_transposed(const LowerFactor& L, double* x);

}  // namespace corvel::gmrf

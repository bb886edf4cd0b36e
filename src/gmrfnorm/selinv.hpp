// Selected inversion of an LDL^T factorisation (Takahashi recursions).
#pragma once

#include <vector>

namespace corvel::gmrf {

// Unit lower triangular L in compressed columns without its diagonal (rows
// ascending within each column).
struct LowerFactor {
    int n = 0;
    std::vector<int> colptr;
    std::vector<int> row;
    std::vector<double> val;
};

// Diagonal of S = L^{-T} diag(dinv) L^{-1}, computed on the pattern of L.
// `dinv` may hold zeros (pivots left out of S).
std::vector<double> selected_inverse_diag(const LowerFactor& L, const std::vector<double>& dinv);

// x <- L^{-1} x and x <- L^{-T} x.
void solve_lower(const LowerFactor& L, double* x);
void solve_lower_transposed(const LowerFactor& L, double* x);

}  // namespace corvel::gmrf

// The sparse road's types: its index, the block it is handed, and the one
// interface of its two factorisations (supernodal.hpp, simplicial.hpp).
// Plain C++: the supernodal kernels, built twice, include this header too,
// so it pulls in no Eigen header and defines nothing inline that a build
// for another processor could emit (its bodies are in sparse.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace corvel::gmrf {

// 64-bit: the fill of a factor can pass 2^31 entries long before the
// matrix itself does.
using SparseIndex = std::int64_t;

// Symmetric sparse block in compressed columns (both triangles, diagonal
// included, jitter included), local node numbering.
struct SparseBlock {
    SparseIndex n = 0;
    std::vector<SparseIndex> colptr;
    std::vector<SparseIndex> row;
    std::vector<double> val;
};

// P M P^T = L1 diag(d) L1^T with a fill-reducing permutation P and a unit
// lower triangular L1: what the sparse road needs of a factorisation.
class SparseFactor {
public:
    virtual ~SparseFactor();

    // New position of node i.
    virtual const std::vector<SparseIndex>& permutation() const = 0;
    // d, in the new order.
    virtual const std::vector<double>& pivots() const = 0;
    // Per row of L1, 1 + the number of its entries below the diagonal: the
    // products that form its pivot, which bound its rounding error.
    virtual const std::vector<double>& row_terms() const = 0;
    // x <- L1^{-1} x and x <- L1^{-T} x, in the new order.
    virtual void solve_unit_lower(double* x) const = 0;
    virtual void solve_unit_lower_transposed(double* x) const = 0;
    // Diagonal of L1^{-T} diag(dinv) L1^{-1}, where dinv[j] is 1/d[j] or 0
    // (a pivot left out), computed on the pattern of L1 only.  May work in
    // the factor's own storage: afterwards only permutation() and pivots()
    // remain usable.
    virtual std::vector<double> selected_inverse_diag(const std::vector<double>& dinv) = 0;
};

// The diagonal of P M P^T (of duplicate stored entries, the last).
std::vector<double> permuted_diagonal(const SparseBlock& M, const std::vector<SparseIndex>& perm);

}  // namespace corvel::gmrf

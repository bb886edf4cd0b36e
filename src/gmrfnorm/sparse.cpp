/*
 * Out-of-line bodies for sparse.hpp: the factor interface's destructor and the diagonal of a block
 * reordered by a permutation.
 */
#include "gmrfnorm/sparse.hpp"

namespace corvel::gmrf {

SparseFactor::~SparseFactor() = default;

std::vector<double> permuted_diagonal(const SparseBlock& M, const std::vector<SparseIndex>& perm) {
    std::vector<double> diag(static_cast<std::size_t>(M.n), 0.0);
    for (SparseIndex j = 0; j < M.n; ++j) {
        for (SparseIndex p = M.colptr[j]; p < M.colptr[j + 1]; ++p) {
            // Node j's diagonal lands at its new position perm[j]; a node with no stored diagonal
            // keeps 0.
            if (M.row[p] == j) diag[perm[j]] = M.val[p];
        }
    }
    return diag;
}

}  // namespace corvel::gmrf

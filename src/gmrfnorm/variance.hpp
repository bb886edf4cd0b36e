// Marginal variances of one component under linear constraints:
//   var = diag(U (U^T M U)^{-1} U^T),  M = QQ + shift * I,
// where the columns of U span the null space of the active constraint rows.
// The diagonal does not depend on which basis U is taken, so the kernels
// pick the one that is cheapest to apply.  Plain C++ on Eigen matrices.
#pragma once

#include "gmrfnorm/sparse.hpp"

#include <Eigen/Core>

namespace corvel::gmrf {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// Rank of A (k x n) counted as the singular values strictly greater than
// rtol times the largest, and an orthonormal basis of its row space
// (n x rank) in `rows`.
Index constraint_row_space(const MatrixXd& A, double rtol, MatrixXd& rows);

// Dense road.  `M` (n x n, jitter included) is overwritten.  `rows` is an
// orthonormal basis of the constrained directions (n x r, r may be 0).
enum class DenseOutcome {
    variances,      // the Cholesky factorisation (lower triangle) succeeded: `var` is filled
    needs_inverse,  // not positive definite: the reduced matrix is in `R`, its basis in `U`
    not_finite,     // the reduced matrix holds an infinity or NaN (overflow)
};
// A pivot of the Cholesky factorisation that is zero to rounding, relative
// to its diagonal entry, counts as a failed factorisation: its reciprocal
// would scale the block by the inverse of a rounding error.  `singular`
// (the sparse road already found such a pivot) skips the factorisation.
DenseOutcome dense_variances(MatrixXd& M, const MatrixXd& rows, VectorXd& var, MatrixXd& R, MatrixXd& U,
                             bool singular = false);

// diag(U Sinv U^T) row by row.
VectorXd rowwise_diag(const MatrixXd& U, const MatrixXd& Sinv);

// Sparse road: a fill-reducing supernodal Cholesky factorisation (a
// simplicial LDL^T when the block is not positive definite), selected
// inversion on the factor's pattern, and the constraints through a small
// bordered system.  `M` is the block's SparseBlock (sparse.hpp).
enum class SparseOutcome {
    variances,  // `var` is filled
    singular,   // a pivot is zero to rounding and no constraint carries it: as a failed Cholesky
    declined,   // cannot vouch for the accuracy of the result: the dense road decides
};
SparseOutcome sparse_variances(const SparseBlock& M, const MatrixXd& rows, VectorXd& var);

}  // namespace corvel::gmrf

#include "gmrfnorm/variance.hpp"

#include "gmrfnorm/simplicial.hpp"
#include "gmrfnorm/supernodal.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Householder>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace corvel::gmrf {

namespace {

// Pivots below this fraction of their diagonal entry are kept out of the
// selected inverse and carried exactly by the bordered system instead: they
// hold the near-null directions of intrinsic blocks, whose 1/pivot terms
// would otherwise cancel against the constraint correction.
constexpr double kSmallPivot = 1e-3;
// At most this many: each costs a solve with the factor and a row and a
// column of the bordered system.
constexpr Index kMaxSmallPivots = 64;
// Estimated relative error above which the dense road is taken instead.
constexpr double kTolerance = 1e-10;
// A pivot formed from `terms` products is zero to rounding when it is below
// this many times terms * unit roundoff * its diagonal entry.
constexpr double kRoundingPivot = 8.0;

bool rounding_level(double pivot, double diagonal, double terms) {
    return pivot <= kRoundingPivot * terms * std::numeric_limits<double>::epsilon() * std::abs(diagonal);
}

// L^{-1} of a lower triangular factor, column block by column block so that
// the zero upper part is never worked on.
MatrixXd lower_inverse(const Eigen::Ref<const MatrixXd>& L) {
    const Index m = L.rows();
    MatrixXd inv = MatrixXd::Identity(m, m);
    constexpr Index block = 64;
    for (Index j0 = 0; j0 < m; j0 += block) {
        const Index b = std::min(block, m - j0);
        L.bottomRightCorner(m - j0, m - j0).triangularView<Eigen::Lower>().solveInPlace(inv.block(j0, j0, m - j0, b));
    }
    return inv;
}

}  // namespace

Index constraint_row_space(const MatrixXd& A, double rtol, MatrixXd& rows) {
    if (A.rows() == 1) {
        // One row: its only singular value is its norm, and the row itself,
        // normalised, spans the row space.
        const double norm = A.row(0).stableNorm();
        const Index rank = norm > rtol * norm ? 1 : 0;
        rows = rank ? MatrixXd(A.row(0).transpose() / norm) : MatrixXd(A.cols(), 0);
        return rank;
    }
    // JacobiSVD is defined for every shape (BDCSVD binds a null reference
    // for some); the few constraint rows keep it cheap.
    Eigen::JacobiSVD<MatrixXd> svd(A, Eigen::ComputeThinV);
    const VectorXd& s = svd.singularValues();
    const double cut = rtol * (s.size() ? s.maxCoeff() : 0.0);
    Index rank = 0;
    for (Index i = 0; i < s.size(); ++i) rank += s[i] > cut;
    rows = svd.matrixV().leftCols(rank);
    return rank;
}

DenseOutcome dense_variances(MatrixXd& M, const MatrixXd& rows, VectorXd& var, MatrixXd& R, MatrixXd& U,
                             bool singular) {
    const Index n = M.rows();
    const Index r = rows.cols();
    const Index m = n - r;
    Eigen::HouseholderQR<MatrixXd> qr;
    if (r > 0) {
        // The last n - r columns of the product of the reflectors span the
        // null space of the constraints; H^T M H costs O(r n^2).
        qr.compute(rows);
        M.applyOnTheLeft(qr.householderQ().adjoint());
        M.applyOnTheRight(qr.householderQ());
    }
    if (!M.bottomRightCorner(m, m).allFinite()) return DenseOutcome::not_finite;
    Eigen::LLT<MatrixXd, Eigen::Lower> llt;
    bool ok = !singular;
    if (ok) {
        llt.compute(M.bottomRightCorner(m, m));
        ok = llt.info() == Eigen::Success && llt.matrixLLT().allFinite();
        for (Index j = 0; ok && j < m; ++j) {
            const double l = llt.matrixLLT()(j, j);
            ok = !rounding_level(l * l, M(r + j, r + j), static_cast<double>(j + 1));
        }
    }
    if (!ok) {
        R = M.bottomRightCorner(m, m);
        if (r > 0) {
            U = MatrixXd::Zero(n, m);
            U.bottomRows(m).setIdentity();
            U.applyOnTheLeft(qr.householderQ());
        } else {
            U = MatrixXd::Identity(n, n);
        }
        return DenseOutcome::needs_inverse;
    }
    const MatrixXd Linv = lower_inverse(llt.matrixLLT());
    var.resize(n);
    if (r == 0) {
        for (Index i = 0; i < n; ++i) var[i] = Linv.col(i).tail(n - i).squaredNorm();
    } else {
        // U R^{-1} U^T = (U L^{-T}) (U L^{-T})^T with U L^{-T} = H [0; L^{-T}].
        MatrixXd Y = MatrixXd::Zero(n, m);
        Y.bottomRows(m) = Linv.transpose();
        Y.applyOnTheLeft(qr.householderQ());
        var = Y.rowwise().squaredNorm();
    }
    return DenseOutcome::variances;
}

VectorXd rowwise_diag(const MatrixXd& U, const MatrixXd& Sinv) {
    const MatrixXd V = U * Sinv;
    return U.cwiseProduct(V).rowwise().sum();
}

namespace {

// The sparse road's factor: the supernodal Cholesky factorisation for
// positive definite blocks, the simplicial LDL^T also for those with a zero
// or negative pivot; none when neither vouches for its factorisation.
std::unique_ptr<SparseFactor> factorise(const SparseBlock& M) {
    auto supernodal = std::make_unique<SupernodalFactor>();
    supernodal->analyse(M);
    if (supernodal->factorise(M)) return supernodal;
    supernodal.reset();
    auto simplicial = std::make_unique<SimplicialFactor>();
    if (simplicial->factorise(M)) return simplicial;
    return nullptr;
}

// How each pivot enters the variances.
struct PivotUse {
    std::vector<double> dinv;  // 1/d_j, or 0 for a small pivot
    std::vector<Index> small;  // the small pivots, carried by the bordered system
};

// Without constraints, a pivot zero to rounding makes the block singular;
// with them, small pivots go to the bordered system (kSmallPivot).  Any
// other pivot that is not positive cannot be vouched for.
SparseOutcome classify_pivots(const SparseFactor& F, const SparseBlock& M, bool constrained, PivotUse& use) {
    const Index n = M.n;
    const std::vector<double>& d = F.pivots();
    const std::vector<double>& terms = F.row_terms();
    const std::vector<double> mdiag = permuted_diagonal(M, F.permutation());
    for (Index j = 0; j < n; ++j) {
        if (!std::isfinite(d[j]) || !(mdiag[j] > 0.0)) return SparseOutcome::declined;
    }
    use.dinv.resize(static_cast<std::size_t>(n));
    for (Index j = 0; j < n; ++j) {
        if (!constrained && rounding_level(std::abs(d[j]), mdiag[j], terms[j])) {
            return SparseOutcome::singular;
        } else if (constrained && std::abs(d[j]) < kSmallPivot * mdiag[j]) {
            use.small.push_back(j);
            use.dinv[j] = 0.0;
        } else if (d[j] > 0.0) {
            use.dinv[j] = 1.0 / d[j];
        } else {
            return SparseOutcome::declined;
        }
    }
    if (static_cast<Index>(use.small.size()) > kMaxSmallPivots) return SparseOutcome::declined;
    return SparseOutcome::variances;
}

// The constraints and the small pivots through a bordered system.  With
// G = L1^{-T} diag(dinv) L1^{-1}, Z = L1^{-T} E_small and the orthonormal
// constraint rows W (permuted):
//   M^{-1} = G + Z D_small^{-1} Z^T,
//   var = diag(G) - diag(B K^{-1} B^T),  B = [G W, Z],
//   K = [[W^T G W, W^T Z], [Z^T W, -D_small]],
// which needs no 1/pivot of the small pivots.

// B, by solves with the factor.
MatrixXd border(const SparseFactor& F, const MatrixXd& Wp, const PivotUse& use) {
    const Index n = Wp.rows(), r = Wp.cols(), t = static_cast<Index>(use.small.size());
    MatrixXd B(n, r + t);
    for (Index c = 0; c < r; ++c) {
        double* x = B.col(c).data();
        Eigen::Map<VectorXd>(x, n) = Wp.col(c);
        F.solve_unit_lower(x);
        for (Index j = 0; j < n; ++j) x[j] *= use.dinv[j];
        F.solve_unit_lower_transposed(x);
    }
    for (Index c = 0; c < t; ++c) {
        double* x = B.col(r + c).data();
        Eigen::Map<VectorXd>(x, n).setZero();
        x[use.small[c]] = 1.0;
        F.solve_unit_lower_transposed(x);
    }
    return B;
}

// var from diag(G) = g, B and K, or declined when the estimated error of an
// entry passes kTolerance.
SparseOutcome bordered_variances(const std::vector<double>& g, const MatrixXd& Wp, const MatrixXd& B,
                                 const std::vector<double>& d, const std::vector<Index>& small,
                                 const std::vector<SparseIndex>& perm, VectorXd& var) {
    const Index n = Wp.rows(), r = Wp.cols(), t = static_cast<Index>(small.size());
    MatrixXd K = MatrixXd::Zero(r + t, r + t);
    K.topRows(r) = Wp.transpose() * B;
    K.topLeftCorner(r, r) = (0.5 * (K.topLeftCorner(r, r) + K.topLeftCorner(r, r).transpose())).eval();
    K.bottomLeftCorner(t, r) = K.topRightCorner(r, t).transpose();
    for (Index c = 0; c < t; ++c) K(r + c, r + c) = -d[small[c]];
    if (!K.allFinite() || !B.allFinite()) return SparseOutcome::declined;

    // Equilibrate K (the small pivots make its entries differ by orders of
    // magnitude) so that its eigen-decomposition is accurate relative to
    // each entry's size.
    VectorXd scale(r + t);
    for (Index a = 0; a < r + t; ++a) scale[a] = K(a, a) != 0.0 ? 1.0 / std::sqrt(std::abs(K(a, a))) : 1.0;
    const MatrixXd Ks = scale.asDiagonal() * K * scale.asDiagonal();
    Eigen::SelfAdjointEigenSolver<MatrixXd> eig(Ks);
    if (eig.info() != Eigen::Success) return SparseOutcome::declined;
    const VectorXd& lambda = eig.eigenvalues();
    const double lmax = lambda.cwiseAbs().maxCoeff();
    const double lmin = lambda.cwiseAbs().minCoeff();
    if (!(lmin > lmax * 1e-12)) return SparseOutcome::declined;
    const double cond = lmax / lmin;
    const MatrixXd Bs = B * scale.asDiagonal();
    const MatrixXd BV = Bs * eig.eigenvectors();
    const double unit = std::numeric_limits<double>::epsilon();
    for (Index i = 0; i < n; ++i) {
        const Index pi = perm[i];
        double corr = 0.0;
        for (Index j = 0; j < r + t; ++j) corr += BV(pi, j) * BV(pi, j) / lambda[j];
        const double v = g[pi] - corr;
        const double err = 8.0 * unit * (std::abs(g[pi]) + cond * Bs.row(pi).squaredNorm() / lmin);
        if (!(v > 0.0) || !(err <= kTolerance * v)) return SparseOutcome::declined;
        var[i] = v;
    }
    return SparseOutcome::variances;
}

}  // namespace

SparseOutcome sparse_variances(const SparseBlock& M, const MatrixXd& rows, VectorXd& var) {
    const std::unique_ptr<SparseFactor> factor = factorise(M);
    if (!factor) return SparseOutcome::declined;
    PivotUse use;
    const SparseOutcome pivots = classify_pivots(*factor, M, rows.cols() > 0, use);
    if (pivots != SparseOutcome::variances) return pivots;

    const Index n = M.n;
    const std::vector<SparseIndex>& perm = factor->permutation();
    MatrixXd Wp(n, rows.cols());
    for (Index i = 0; i < n; ++i) Wp.row(perm[i]) = rows.row(i);
    // B takes the solves with the factor, so it comes first: the selected
    // inversion may work in the factor's storage.
    const MatrixXd B = border(*factor, Wp, use);
    const std::vector<double> g = factor->selected_inverse_diag(use.dinv);
    var.resize(n);
    if (rows.cols() == 0) {
        for (Index i = 0; i < n; ++i) var[i] = g[perm[i]];
        return var.allFinite() ? SparseOutcome::variances : SparseOutcome::declined;
    }
    return bordered_variances(g, Wp, B, factor->pivots(), use.small, perm, var);
}

}  // namespace corvel::gmrf

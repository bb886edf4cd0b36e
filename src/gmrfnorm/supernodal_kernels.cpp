// Dense-block kernels of the supernodal factorisation on Eigen's dense
// kernels.  This file is also compiled a second time, for AVX2 with FMA,
// through supernodal_kernels_avx2.cpp, which renames Eigen's namespace and
// sets CORVEL_KERNELS_NS: everything here that has linkage lives in that
// namespace or in an anonymous one, so that neither these functions nor
// Eigen's can stand in for the other build's at link time (the standard
// library's inline functions can: see CMakeLists.txt).
#include "gmrfnorm/supernodal_kernels.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <cmath>

#ifndef CORVEL_KERNELS_NS
#define CORVEL_KERNELS_NS kernels_baseline
#endif

namespace corvel::gmrf::CORVEL_KERNELS_NS {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using MatrixMap = Eigen::Map<MatrixXd>;
using Panel = Eigen::Map<MatrixXd, 0, Eigen::OuterStride<>>;
using ConstPanel = Eigen::Map<const MatrixXd, 0, Eigen::OuterStride<>>;

Index smaller(Index a, Index b) { return a < b ? a : b; }

// Position of each row of supernode s within it.
void locate(const SupernodeLayout& L, SparseIndex s, SparseIndex* relpos) {
    for (SparseIndex q = L.rowptr[s]; q < L.rowptr[s + 1]; ++q) relpos[L.rows[q]] = q - L.rowptr[s];
}

// Visits the cells of the (m x m) lower triangle below supernode s as they
// sit in the panels of the supernodes its rows belong to: cell(entry, a, b)
// with the entry of rows a and b (a >= b) in `base` laid out like the panels.
template <class Base, class Cell>
void for_each_cell_below(const SupernodeLayout& L, SparseIndex s, Index w, Index m, Base* base, SparseIndex* relpos,
                         Cell cell) {
    const SparseIndex* R = L.rows + L.rowptr[s] + w;
    for (Index b = 0; b < m;) {
        const SparseIndex t = L.snode[R[b]];
        locate(L, t, relpos);
        const SparseIndex ldt = L.rowptr[t + 1] - L.rowptr[t];
        for (; b < m && L.snode[R[b]] == t; ++b) {
            Base* column = base + L.panelptr[t] + (R[b] - L.first[t]) * ldt;
            for (Index a = b; a < m; ++a) cell(column[relpos[R[a]]], a, b);
        }
    }
}

}  // namespace

bool factorise_panels(const SupernodeLayout& L, double* panel, SparseIndex* relpos, double* work) {
    // Right-looking: factorise each panel, then subtract its update from the
    // panels of the columns it reaches.
    for (SparseIndex s = 0; s < L.count; ++s) {
        const Index w = L.first[s + 1] - L.first[s];
        const Index ld = L.rowptr[s + 1] - L.rowptr[s];
        const Index m = ld - w;
        Panel P(panel + L.panelptr[s], ld, w, Eigen::OuterStride<>(ld));
        Eigen::Ref<MatrixXd, 0, Eigen::OuterStride<>> diag = P.topRows(w);
        Eigen::LLT<Eigen::Ref<MatrixXd, 0, Eigen::OuterStride<>>, Eigen::Lower> llt(diag);
        if (llt.info() != Eigen::Success) return false;
        for (Index j = 0; j < w; ++j) {
            if (!(std::isfinite(P(j, j)) && P(j, j) > 0.0)) return false;
        }
        if (m == 0) continue;
        auto below = P.bottomRows(m);
        P.topRows(w).triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(below);
        MatrixMap update(work, m, m);
        update.triangularView<Eigen::Lower>().setZero();
        update.selfadjointView<Eigen::Lower>().rankUpdate(below);
        for_each_cell_below(L, s, w, m, panel, relpos,
                            [&update](double& entry, Index a, Index b) { entry -= update(a, b); });
    }
    return true;
}

void selected_inverse(const SupernodeLayout& L, double* panel, const double* dinv, double* g, SparseIndex* relpos,
                      double* work) {
    // Takahashi's recursions by supernode, from the last: with
    // Y = L_RJ L_JJ^{-1} and Z = L_JJ^{-1},
    //   S_RJ = -S_RR Y,   S_JJ = Z^T D Z - Y^T S_RJ,   D = diag(L_jj^2 dinv_j).
    // S_RR lies in the panels of later supernodes, which already hold S; a
    // panel is overwritten once its own Y and Z are formed.
    constexpr Index kBlock = 64;
    for (SparseIndex s = L.count - 1; s >= 0; --s) {
        const Index w = L.first[s + 1] - L.first[s];
        const Index ld = L.rowptr[s + 1] - L.rowptr[s];
        const Index m = ld - w;
        Panel P(panel + L.panelptr[s], ld, w, Eigen::OuterStride<>(ld));
        double* next = work;
        auto take = [&next](Index rows, Index cols) {
            MatrixMap X(next, rows, cols);
            next += rows * cols;
            return X;
        };
        MatrixMap Y = take(m, w);
        if (m > 0) {
            Y = P.bottomRows(m);
            P.topRows(w).triangularView<Eigen::Lower>().solveInPlace<Eigen::OnTheRight>(Y);
        }
        // Z = L_JJ^{-1} column block by column block, so that its zero upper
        // part is never worked on; so is the product below.
        MatrixMap Z = take(w, w);
        Z.setIdentity();
        for (Index j0 = 0; j0 < w; j0 += kBlock) {
            const Index b = smaller(kBlock, w - j0);
            P.block(j0, j0, w - j0, w - j0).triangularView<Eigen::Lower>().solveInPlace(Z.block(j0, j0, w - j0, b));
        }
        MatrixMap E = take(w, w);
        for (Index j = 0; j < w; ++j) E.row(j) = (P(j, j) * P(j, j) * dinv[L.first[s] + j]) * Z.row(j);
        // Z^T D Z with Z and E = D Z lower triangular: column block
        // [j0, j0 + b) of its lower triangle takes their rows j0 onwards only.
        // Only the lower triangle of S_JJ is ever read.
        auto SJJ = P.topRows(w);
        for (Index j0 = 0; j0 < w; j0 += kBlock) {
            const Index b = smaller(kBlock, w - j0);
            SJJ.block(j0, j0, w - j0, b).noalias() =
                Z.block(j0, j0, w - j0, w - j0).triangularView<Eigen::Lower>().transpose() * E.block(j0, j0, w - j0, b);
        }
        if (m > 0) {
            MatrixMap SRR = take(m, m);
            for_each_cell_below(L, s, w, m, static_cast<const double*>(panel), relpos,
                                [&SRR](const double& entry, Index a, Index b) { SRR(a, b) = entry; });
            auto SRJ = P.bottomRows(m);
            SRJ.noalias() = -(SRR.selfadjointView<Eigen::Lower>() * Y);
            SJJ.triangularView<Eigen::Lower>() -= Y.transpose() * SRJ;
        }
        for (Index j = 0; j < w; ++j) g[L.first[s] + j] = SJJ(j, j);
    }
}

void solve_unit_lower(const SupernodeLayout& L, const double* panel, double* x, double* work) {
    // L1 x' = x is L y = x with x' = diag(L) y: by supernode, y_J from the
    // diagonal block, then the rows below take L_RJ y_J.
    for (SparseIndex s = 0; s < L.count; ++s) {
        const Index w = L.first[s + 1] - L.first[s];
        const Index ld = L.rowptr[s + 1] - L.rowptr[s];
        const Index m = ld - w;
        ConstPanel F(panel + L.panelptr[s], ld, w, Eigen::OuterStride<>(ld));
        Eigen::Map<Eigen::VectorXd> xj(x + L.first[s], w);
        F.topRows(w).triangularView<Eigen::Lower>().solveInPlace(xj);
        if (m > 0) {
            Eigen::Map<Eigen::VectorXd> u(work, m);
            u.noalias() = F.bottomRows(m) * xj;
            const SparseIndex* R = L.rows + L.rowptr[s] + w;
            for (Index q = 0; q < m; ++q) x[R[q]] -= u[q];
        }
        xj.array() *= F.topRows(w).diagonal().array();
    }
}

void solve_unit_lower_transposed(const SupernodeLayout& L, const double* panel, double* x, double* work) {
    // L1^T x' = x is L^T x' = diag(L) x: by supernode from the last, the
    // rows below first, then the diagonal block.
    for (SparseIndex s = L.count - 1; s >= 0; --s) {
        const Index w = L.first[s + 1] - L.first[s];
        const Index ld = L.rowptr[s + 1] - L.rowptr[s];
        const Index m = ld - w;
        ConstPanel F(panel + L.panelptr[s], ld, w, Eigen::OuterStride<>(ld));
        Eigen::Map<Eigen::VectorXd> xj(x + L.first[s], w);
        xj.array() *= F.topRows(w).diagonal().array();
        if (m > 0) {
            Eigen::Map<Eigen::VectorXd> u(work, m);
            const SparseIndex* R = L.rows + L.rowptr[s] + w;
            for (Index q = 0; q < m; ++q) u[q] = x[R[q]];
            xj.noalias() -= F.bottomRows(m).transpose() * u;
        }
        F.topRows(w).transpose().triangularView<Eigen::Upper>().solveInPlace(xj);
    }
}

}  // namespace corvel::gmrf::CORVEL_KERNELS_NS

// Dense-block kernels of the supernodal factorisation on Eigen's dense
// kernels.  This file is also compiled a second time, for AVX2 with FMA,
// through supernodal_kernels_avx2.cpp, which renames Eigen's namespace and
// sets CORVEL_KERNELS_NS: everything here that has linkage lives in that
// namespace or in an anonymous one, so that no inline function of one build
// can stand in for the other's at link time.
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
void for_each_cell_below(const SupernodeLayout& L, SparseIndex s, Index w, Index m, Base* base,
                         SparseIndex* relpos, Cell cell) {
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

void selected_inverse(const SupernodeLayout& L, const double* panel, const double* dinv, double* S, double* g,
                      SparseIndex* relpos, double* work) {
    // Takahashi's recursions by supernode, from the last: with
    // Y = L_RJ L_JJ^{-1} and Z = L_JJ^{-1},
    //   S_RJ = -S_RR Y,   S_JJ = Z^T D Z - Y^T S_RJ,   D = diag(L_jj^2 dinv_j).
    for (SparseIndex s = L.count - 1; s >= 0; --s) {
        const Index w = L.first[s + 1] - L.first[s];
        const Index ld = L.rowptr[s + 1] - L.rowptr[s];
        const Index m = ld - w;
        ConstPanel F(panel + L.panelptr[s], ld, w, Eigen::OuterStride<>(ld));
        Panel Sp(S + L.panelptr[s], ld, w, Eigen::OuterStride<>(ld));
        const auto Fjj = F.topRows(w).triangularView<Eigen::Lower>();
        double* next = work;
        auto take = [&next](Index rows, Index cols) {
            MatrixMap X(next, rows, cols);
            next += rows * cols;
            return X;
        };
        // Z = L_JJ^{-1} column block by column block, so that its zero upper
        // part is never worked on.
        MatrixMap Z = take(w, w);
        Z.setIdentity();
        constexpr Index kBlock = 64;
        for (Index j0 = 0; j0 < w; j0 += kBlock) {
            const Index b = smaller(kBlock, w - j0);
            F.block(j0, j0, w - j0, w - j0).triangularView<Eigen::Lower>().solveInPlace(Z.block(j0, j0, w - j0, b));
        }
        MatrixMap E = take(w, w);
        MatrixMap SJJ = take(w, w);
        for (Index j = 0; j < w; ++j) E.row(j) = (F(j, j) * F(j, j) * dinv[L.first[s] + j]) * Z.row(j);
        SJJ.noalias() = Z.triangularView<Eigen::Lower>().transpose() * E;
        if (m > 0) {
            MatrixMap Y = take(m, w);
            Y = F.bottomRows(m);
            Fjj.solveInPlace<Eigen::OnTheRight>(Y);
            MatrixMap SRR = take(m, m);
            MatrixMap SRJ = take(m, w);
            for_each_cell_below(L, s, w, m, static_cast<const double*>(S), relpos,
                                [&SRR](const double& entry, Index a, Index b) { SRR(a, b) = entry; });
            // Both triangles, so that the product runs as a general one.
            SRR.triangularView<Eigen::StrictlyUpper>() = SRR.transpose();
            SRJ.noalias() = -(SRR * Y);
            // Only the lower triangle of S_JJ is ever read.
            SJJ.triangularView<Eigen::Lower>() -= Y.transpose() * SRJ;
            Sp.bottomRows(m) = SRJ;
        }
        Sp.topRows(w) = SJJ;
        for (Index j = 0; j < w; ++j) g[L.first[s] + j] = SJJ(j, j);
    }
}

}  // namespace corvel::gmrf::CORVEL_KERNELS_NS

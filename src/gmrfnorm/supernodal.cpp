#include "gmrfnorm/supernodal.hpp"

#include "gmrfnorm/variance.hpp"

#include <Eigen/Cholesky>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>

namespace corvel::gmrf {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, SparseIndex>;
using Panel = Eigen::Map<MatrixXd, 0, Eigen::OuterStride<>>;
using ConstPanel = Eigen::Map<const MatrixXd, 0, Eigen::OuterStride<>>;

// Scratch matrix whose storage only grows: reused from supernode to
// supernode, so that large buffers are not mapped and zeroed afresh each
// time.
class Scratch {
public:
    Eigen::Map<MatrixXd> get(Index rows, Index cols) {
        const std::size_t size = static_cast<std::size_t>(rows * cols);
        if (buf_.size() < size) buf_.resize(std::max(size, 2 * buf_.size()));
        return Eigen::Map<MatrixXd>(buf_.data(), rows, cols);
    }

private:
    std::vector<double> buf_;
};

// Lower triangle of P M P^T by rows: for row k, the columns j < k.
void lower_rows(const SparseBlock& M, const std::vector<SparseIndex>& perm, std::vector<SparseIndex>& ptr,
                std::vector<SparseIndex>& col) {
    const SparseIndex n = M.n;
    ptr.assign(static_cast<std::size_t>(n) + 1, 0);
    for (SparseIndex j = 0; j < n; ++j) {
        for (SparseIndex p = M.colptr[j]; p < M.colptr[j + 1]; ++p) {
            if (perm[M.row[p]] > perm[j]) ++ptr[perm[M.row[p]] + 1];
        }
    }
    for (SparseIndex k = 0; k < n; ++k) ptr[k + 1] += ptr[k];
    col.assign(static_cast<std::size_t>(ptr[n]), 0);
    std::vector<SparseIndex> next(ptr.begin(), ptr.end() - 1);
    for (SparseIndex j = 0; j < n; ++j) {
        for (SparseIndex p = M.colptr[j]; p < M.colptr[j + 1]; ++p) {
            const SparseIndex a = perm[M.row[p]], b = perm[j];
            if (a > b) col[next[a]++] = b;
        }
    }
}

// Elimination tree from the rows of the lower triangle (path compression).
std::vector<SparseIndex> elimination_tree(SparseIndex n, const std::vector<SparseIndex>& ptr,
                                          const std::vector<SparseIndex>& col) {
    std::vector<SparseIndex> parent(static_cast<std::size_t>(n), -1), ancestor(static_cast<std::size_t>(n), -1);
    for (SparseIndex k = 0; k < n; ++k) {
        for (SparseIndex p = ptr[k]; p < ptr[k + 1]; ++p) {
            SparseIndex j = col[p];
            while (j != -1 && j < k) {
                const SparseIndex up = ancestor[j];
                ancestor[j] = k;
                if (up == -1) parent[j] = k;
                j = up;
            }
        }
    }
    return parent;
}

// Position of each node in a postorder of the forest.
std::vector<SparseIndex> postorder_positions(const std::vector<SparseIndex>& parent) {
    const SparseIndex n = static_cast<SparseIndex>(parent.size());
    std::vector<SparseIndex> head(static_cast<std::size_t>(n), -1), next(static_cast<std::size_t>(n), -1);
    for (SparseIndex j = n - 1; j >= 0; --j) {
        if (parent[j] == -1) continue;
        next[j] = head[parent[j]];
        head[parent[j]] = j;
    }
    std::vector<SparseIndex> pos(static_cast<std::size_t>(n), -1), stack;
    SparseIndex k = 0;
    for (SparseIndex root = 0; root < n; ++root) {
        if (parent[root] != -1) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const SparseIndex j = stack.back();
            if (head[j] != -1) {
                const SparseIndex child = head[j];
                head[j] = next[child];
                stack.push_back(child);
            } else {
                stack.pop_back();
                pos[j] = k++;
            }
        }
    }
    return pos;
}

}  // namespace

bool SupernodalFactor::factorise(const SparseBlock& blk) {
    const SparseIndex n = blk.n;
    n_ = n;
    {
        const SpMat M = Eigen::Map<const SpMat>(n, n, static_cast<Index>(blk.val.size()), blk.colptr.data(),
                                                blk.row.data(), blk.val.data());
        Eigen::AMDOrdering<SparseIndex> amd;
        Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, SparseIndex> Pinv;
        amd(M, Pinv);
        perm_.resize(static_cast<std::size_t>(n));
        if (Pinv.size() == n) {
            const Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, SparseIndex> P = Pinv.inverse();
            for (SparseIndex i = 0; i < n; ++i) perm_[i] = P.indices()[i];
        } else {
            for (SparseIndex i = 0; i < n; ++i) perm_[i] = i;
        }
    }
    // Postorder the elimination tree, so that supernodes are runs of columns.
    std::vector<SparseIndex> rptr, rcol;
    lower_rows(blk, perm_, rptr, rcol);
    {
        const std::vector<SparseIndex> pos = postorder_positions(elimination_tree(n, rptr, rcol));
        for (SparseIndex i = 0; i < n; ++i) perm_[i] = pos[perm_[i]];
    }
    lower_rows(blk, perm_, rptr, rcol);
    const std::vector<SparseIndex> parent = elimination_tree(n, rptr, rcol);

    // Column counts of L (below the diagonal): each row k reaches the columns
    // on the tree paths from its entries up to k.
    std::vector<SparseIndex> count(static_cast<std::size_t>(n), 0), mark(static_cast<std::size_t>(n), -1);
    for (SparseIndex k = 0; k < n; ++k) {
        mark[k] = k;
        for (SparseIndex p = rptr[k]; p < rptr[k + 1]; ++p) {
            for (SparseIndex j = rcol[p]; mark[j] != k; j = parent[j]) {
                ++count[j];
                mark[j] = k;
            }
        }
    }
    // Fundamental supernodes: a column joins its predecessor when it is the
    // predecessor's parent and has one row fewer.
    first_.assign(1, 0);
    snode_.assign(static_cast<std::size_t>(n), 0);
    for (SparseIndex j = 1; j < n; ++j) {
        if (!(parent[j - 1] == j && count[j - 1] == count[j] + 1)) first_.push_back(j);
        snode_[j] = static_cast<SparseIndex>(first_.size()) - 1;
    }
    first_.push_back(n);
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;

    // Rows of each supernode: those of its first column.
    rowptr_.assign(static_cast<std::size_t>(ns) + 1, 0);
    for (SparseIndex s = 0; s < ns; ++s) rowptr_[s + 1] = rowptr_[s] + 1 + count[first_[s]];
    rows_.assign(static_cast<std::size_t>(rowptr_[ns]), 0);
    std::vector<SparseIndex> fill(static_cast<std::size_t>(ns));
    for (SparseIndex s = 0; s < ns; ++s) {
        rows_[rowptr_[s]] = first_[s];
        fill[s] = rowptr_[s] + 1;
    }
    std::fill(mark.begin(), mark.end(), -1);
    for (SparseIndex k = 0; k < n; ++k) {
        mark[k] = k;
        for (SparseIndex p = rptr[k]; p < rptr[k + 1]; ++p) {
            for (SparseIndex j = rcol[p]; mark[j] != k; j = parent[j]) {
                mark[j] = k;
                if (first_[snode_[j]] == j) rows_[fill[snode_[j]]++] = k;
            }
        }
    }
    rptr.clear();
    rcol.clear();

    panelptr_.assign(static_cast<std::size_t>(ns) + 1, 0);
    for (SparseIndex s = 0; s < ns; ++s) {
        panelptr_[s + 1] = panelptr_[s] + (rowptr_[s + 1] - rowptr_[s]) * (first_[s + 1] - first_[s]);
    }
    panel_.assign(static_cast<std::size_t>(panelptr_[ns]), 0.0);

    // Lower triangle of P M P^T into the panels.
    std::vector<SparseIndex> iperm(static_cast<std::size_t>(n));
    for (SparseIndex i = 0; i < n; ++i) iperm[perm_[i]] = i;
    std::vector<SparseIndex> relpos(static_cast<std::size_t>(n), -1);
    auto locate = [&](SparseIndex s) {
        for (SparseIndex q = rowptr_[s]; q < rowptr_[s + 1]; ++q) relpos[rows_[q]] = q - rowptr_[s];
    };
    for (SparseIndex s = 0; s < ns; ++s) {
        locate(s);
        const SparseIndex ld = rowptr_[s + 1] - rowptr_[s];
        for (SparseIndex b = first_[s]; b < first_[s + 1]; ++b) {
            double* column = panel_.data() + panelptr_[s] + (b - first_[s]) * ld;
            const SparseIndex j = iperm[b];
            for (SparseIndex p = blk.colptr[j]; p < blk.colptr[j + 1]; ++p) {
                const SparseIndex a = perm_[blk.row[p]];
                if (a >= b) column[relpos[a]] += blk.val[p];
            }
        }
    }

    // Right-looking: factorise each panel, then subtract its update from the
    // panels of the columns it reaches.
    Scratch update_space;
    for (SparseIndex s = 0; s < ns; ++s) {
        const Index w = first_[s + 1] - first_[s];
        const Index ld = rowptr_[s + 1] - rowptr_[s];
        const Index m = ld - w;
        Panel P(panel_.data() + panelptr_[s], ld, w, Eigen::OuterStride<>(ld));
        Eigen::Ref<MatrixXd, 0, Eigen::OuterStride<>> diag = P.topRows(w);
        Eigen::LLT<Eigen::Ref<MatrixXd, 0, Eigen::OuterStride<>>, Eigen::Lower> llt(diag);
        if (llt.info() != Eigen::Success) return false;
        for (Index j = 0; j < w; ++j) {
            if (!(std::isfinite(P(j, j)) && P(j, j) > 0.0)) return false;
        }
        if (m == 0) continue;
        auto below = P.bottomRows(m);
        P.topRows(w).triangularView<Eigen::Lower>().transpose().solveInPlace<Eigen::OnTheRight>(below);
        Eigen::Map<MatrixXd> update = update_space.get(m, m);
        update.triangularView<Eigen::Lower>().setZero();
        update.selfadjointView<Eigen::Lower>().rankUpdate(below);
        const SparseIndex* R = rows_.data() + rowptr_[s] + w;
        for (Index b = 0; b < m;) {
            const SparseIndex t = snode_[R[b]];
            locate(t);
            const SparseIndex ldt = rowptr_[t + 1] - rowptr_[t];
            for (; b < m && snode_[R[b]] == t; ++b) {
                double* column = panel_.data() + panelptr_[t] + (R[b] - first_[t]) * ldt;
                for (Index a = b; a < m; ++a) column[relpos[R[a]]] -= update(a, b);
            }
        }
    }
    return true;
}

std::vector<double> SupernodalFactor::pivots() const {
    std::vector<double> d(static_cast<std::size_t>(n_));
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;
    for (SparseIndex s = 0; s < ns; ++s) {
        const SparseIndex ld = rowptr_[s + 1] - rowptr_[s];
        for (SparseIndex c = 0; c < first_[s + 1] - first_[s]; ++c) {
            const double l = panel_[panelptr_[s] + c * ld + c];
            d[first_[s] + c] = l * l;
        }
    }
    return d;
}

std::vector<double> SupernodalFactor::row_terms() const {
    std::vector<double> terms(static_cast<std::size_t>(n_), 1.0);
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;
    for (SparseIndex s = 0; s < ns; ++s) {
        const SparseIndex w = first_[s + 1] - first_[s];
        for (SparseIndex q = rowptr_[s]; q < rowptr_[s + 1]; ++q) {
            terms[rows_[q]] += static_cast<double>(std::min(q - rowptr_[s], w));
        }
    }
    return terms;
}

void SupernodalFactor::solve_unit_lower(double* x) const {
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;
    for (SparseIndex s = 0; s < ns; ++s) {
        const SparseIndex ld = rowptr_[s + 1] - rowptr_[s];
        const SparseIndex* rows = rows_.data() + rowptr_[s];
        for (SparseIndex c = 0; c < first_[s + 1] - first_[s]; ++c) {
            const double* column = panel_.data() + panelptr_[s] + c * ld;
            const double xc = x[first_[s] + c] / column[c];
            if (xc == 0.0) continue;
            for (SparseIndex q = c + 1; q < ld; ++q) x[rows[q]] -= column[q] * xc;
        }
    }
}

void SupernodalFactor::solve_unit_lower_transposed(double* x) const {
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;
    for (SparseIndex s = ns - 1; s >= 0; --s) {
        const SparseIndex ld = rowptr_[s + 1] - rowptr_[s];
        const SparseIndex* rows = rows_.data() + rowptr_[s];
        for (SparseIndex c = first_[s + 1] - first_[s] - 1; c >= 0; --c) {
            const double* column = panel_.data() + panelptr_[s] + c * ld;
            double acc = 0.0;
            for (SparseIndex q = c + 1; q < ld; ++q) acc += column[q] * x[rows[q]];
            x[first_[s] + c] -= acc / column[c];
        }
    }
}

std::vector<double> SupernodalFactor::selected_inverse_diag(const std::vector<double>& dinv) const {
    // Takahashi's recursions by supernode, from the last: with
    // Y = L_RJ L_JJ^{-1} and Z = L_JJ^{-1},
    //   S_RJ = -S_RR Y,   S_JJ = Z^T D Z - Y^T S_RJ,   D = diag(L_jj^2 dinv_j).
    std::vector<double> S(panel_.size(), 0.0);
    std::vector<double> g(static_cast<std::size_t>(n_), 0.0);
    std::vector<SparseIndex> relpos(static_cast<std::size_t>(n_), -1);
    auto locate = [&](SparseIndex s) {
        for (SparseIndex q = rowptr_[s]; q < rowptr_[s + 1]; ++q) relpos[rows_[q]] = q - rowptr_[s];
    };
    const SparseIndex ns = static_cast<SparseIndex>(first_.size()) - 1;
    Scratch Zs, Es, Ys, SRRs, SRJs, SJJs;
    for (SparseIndex s = ns - 1; s >= 0; --s) {
        const Index w = first_[s + 1] - first_[s];
        const Index ld = rowptr_[s + 1] - rowptr_[s];
        const Index m = ld - w;
        ConstPanel L(panel_.data() + panelptr_[s], ld, w, Eigen::OuterStride<>(ld));
        Panel Sp(S.data() + panelptr_[s], ld, w, Eigen::OuterStride<>(ld));
        const auto Ljj = L.topRows(w).triangularView<Eigen::Lower>();
        // Z = L_JJ^{-1} column block by column block, so that its zero upper
        // part is never worked on.
        Eigen::Map<MatrixXd> Z = Zs.get(w, w);
        Z.setIdentity();
        constexpr Index kBlock = 64;
        for (Index j0 = 0; j0 < w; j0 += kBlock) {
            const Index b = std::min(kBlock, w - j0);
            L.block(j0, j0, w - j0, w - j0).triangularView<Eigen::Lower>().solveInPlace(Z.block(j0, j0, w - j0, b));
        }
        Eigen::Map<MatrixXd> E = Es.get(w, w);
        Eigen::Map<MatrixXd> SJJ = SJJs.get(w, w);
        for (Index j = 0; j < w; ++j) E.row(j) = (L(j, j) * L(j, j) * dinv[first_[s] + j]) * Z.row(j);
        SJJ.noalias() = Z.triangularView<Eigen::Lower>().transpose() * E;
        if (m > 0) {
            Eigen::Map<MatrixXd> Y = Ys.get(m, w);
            Y = L.bottomRows(m);
            Ljj.solveInPlace<Eigen::OnTheRight>(Y);
            Eigen::Map<MatrixXd> SRR = SRRs.get(m, m);
            Eigen::Map<MatrixXd> SRJ = SRJs.get(m, w);
            const SparseIndex* R = rows_.data() + rowptr_[s] + w;
            for (Index b = 0; b < m;) {
                const SparseIndex t = snode_[R[b]];
                locate(t);
                const SparseIndex ldt = rowptr_[t + 1] - rowptr_[t];
                for (; b < m && snode_[R[b]] == t; ++b) {
                    const double* column = S.data() + panelptr_[t] + (R[b] - first_[t]) * ldt;
                    for (Index a = b; a < m; ++a) SRR(a, b) = column[relpos[R[a]]];
                }
            }
            // Both triangles, so that the product runs as a general one.
            SRR.triangularView<Eigen::StrictlyUpper>() = SRR.transpose();
            SRJ.noalias() = -(SRR * Y);
            // Only the lower triangle of S_JJ is ever read.
            SJJ.triangularView<Eigen::Lower>() -= Y.transpose() * SRJ;
            Sp.bottomRows(m) = SRJ;
        }
        Sp.topRows(w) = SJJ;
        for (Index j = 0; j < w; ++j) g[first_[s] + j] = SJJ(j, j);
    }
    return g;
}

}  // namespace corvel::gmrf
